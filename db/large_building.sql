-- A large building for benchmarks and load tests, generated in bulk with
-- MariaDB's sequence tables: 100,000 apartments, 300,000 phones, 300,000
-- routings, 1,000 door modules (one of them the concierge station),
-- 1,000,000 call-log rows, one active PSTN line and the LAN settings.
-- Load it into an empty `vemo` (tables from schema.sql); templates come
-- separately.
--
-- Apartment n is called by 100000+n (so 100001 to 200000), has the phones
-- Kueche, Flur and Mobil with the usernames 3<n>1, 3<n>2, 3<n>3 (n written
-- with six digits), and the routings 1: Kueche,Flur (20 s), 2: Mobil (30 s),
-- 3: Concierge (30 s). Every second apartment forwards to a contact number.
-- Every 20th call of the log went unanswered.

SET unique_checks = 0;
SET foreign_key_checks = 0;

INSERT INTO apartments (id, name, caller_number, contact_number, contact_number_use)
SELECT seq, CONCAT('Wohnung ', seq), CONCAT(100000 + seq), CONCAT('0301', LPAD(seq, 7, '0')),
       IF(seq % 2 = 0, '1', '0')
FROM seq_1_to_100000;

INSERT INTO sip_accounts (name, username, active, apartment_id, authname, password, device_type)
SELECT ELT(k.seq, 'Kueche', 'Flur', 'Mobil'), CONCAT('3', LPAD(a.seq, 6, '0'), k.seq),
       IF(a.seq % 50 = 0 AND k.seq = 3, '0', '1'), a.seq,
       CONCAT('3', LPAD(a.seq, 6, '0'), k.seq), CONCAT('pw', a.seq, 'x', k.seq), 'phone'
FROM seq_1_to_100000 a, seq_1_to_3 k;

INSERT INTO call_routings (apartment_id, priority, sip_accounts, ring_time)
SELECT a.seq, k.seq, ELT(k.seq, 'Kueche, Flur', 'Mobil', 'Concierge'), ELT(k.seq, 20, 30, 30)
FROM seq_1_to_100000 a, seq_1_to_3 k;

INSERT INTO door_modules (username, name, authname, password, device_type)
SELECT CONCAT('dm', seq), IF(seq = 1, 'Concierge', CONCAT('Haustuer ', seq)), CONCAT('dm', seq),
       CONCAT('dmpw', seq), 'doormodule'
FROM seq_1_to_1000;

INSERT INTO pstn_line (username, active, authname, password, device_type) VALUES
  ('gw', '1', 'gw', 'gwsecret', 'pstngateway'),
  ('gw-old', '0', 'gw-old', 'old', 'pstngateway');

INSERT INTO network_settings (lan_index, dhcp, address, subnetmask, gateway, dnsserver, dnsserver2, wanaddress)
VALUES (1, '0', '192.0.2.20', '255.255.255.0', '192.0.2.1', '192.0.2.53', '198.51.100.53', '203.0.113.7');

INSERT INTO calls (datetime, apartment_id, caller, caller_name, called, called_name, answered, answered_name)
SELECT DATE_FORMAT(TIMESTAMP '2026-01-01 00:00:00' + INTERVAL seq * 29 SECOND, '%Y%m%d%H%i%s'),
       seq % 100000 + 1, CONCAT('dm', seq % 1000 + 1), 'Haustuer', CONCAT(100000 + seq % 100000 + 1),
       CONCAT('Wohnung ', seq % 100000 + 1), IF(seq % 20 = 0, '', CONCAT('3', LPAD(seq % 100000 + 1, 6, '0'), '1')),
       IF(seq % 20 = 0, '', 'Kueche')
FROM seq_1_to_1000000;

SET unique_checks = 1;
SET foreign_key_checks = 1;
