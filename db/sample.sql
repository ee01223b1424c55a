-- A small building to try the appliance with: Lindenstraße 12, three
-- floors, a front door, a garage gate and a concierge desk in the lobby.
--
--   mariadb vemo < db/schema.sql
--   mariadb vemo < db/sample.sql
--
-- Door modules call flats by their caller_number (11, 12, 21, 22, 31);
-- flats call the door modules by their usernames. Text is UTF-8.

INSERT INTO door_modules (username, name, authname, password, device_type) VALUES
  ('tuer1',  'Haustür Lindenstraße 12', 'tuer1',  'Tk7#pq21', 'doormodule'),
  ('garage', 'Garage Gate',             'garage', 'Gg4!mn83', 'doormodule'),
  ('loge',   'Concierge Loge',          'loge',   'Cl9$xr56', 'doormodule');

-- The outside line; the old ISDN gateway is kept but switched off.
INSERT INTO pstn_line (username, active, authname, password, device_type) VALUES
  ('sipgate',  '1', '4930555012', 'Ps3%vw19', 'pstngateway'),
  ('isdn-alt', '0', 'isdn',       'Ia1&zz00', 'pstngateway');

INSERT INTO apartments (id, name, caller_number, contact_number, contact_number_use) VALUES
  (1, 'Müller',         '11', '+4917612345678', '1'),
  (2, 'Smith',          '12', '+447700900123',  '0'),
  (3, 'Schäfer-Yılmaz', '21', '',               '0'),
  (4, 'O''Connor',      '22', '+353851234567',  '1'),
  (5, 'Weiß',           '31', '0305550123',     '1');

-- Phones of the flats. Inactive ones are neither rung nor configured.
INSERT INTO sip_accounts (name, username, active, apartment_id, authname, password, device_type) VALUES
  ('Küche',       '1101', '1', 1, '1101', 'Mk1!aa11', 'phone'),
  ('Flur',        '1102', '1', 1, '1102', 'Mf2!bb22', 'phone'),
  ('Büro',        '1103', '0', 1, '1103', 'Mb3!cc33', 'phone'),
  ('Kitchen',     '1201', '1', 2, '1201', 'Sk4!dd44', 'phone'),
  ('Bedroom',     '1202', '1', 2, '1202', 'Sb5!ee55', 'phone'),
  ('Wohnzimmer',  '2101', '1', 3, '2101', 'Yw6!ff66', 'phone'),
  ('Living room', '2201', '1', 4, '2201', 'Ol7!gg77', 'phone'),
  ('Hall',        '2202', '0', 4, '2202', 'Oh8!hh88', 'phone'),
  ('Diele',       '3101', '1', 5, '3101', 'Wd9!ii99', 'phone');

-- Who rings when. Flat 1: kitchen and hall together, then the concierge
-- takes the call, then the mobile. Flat 2: three rounds. Flat 3: one round,
-- no outside number. Flat 4: one round, then the mobile. Flat 5 has no
-- phone round at all and goes straight to its landline.
INSERT INTO call_routings (apartment_id, priority, sip_accounts, ring_time) VALUES
  (1, 1, 'Küche, Flur', 20),
  (1, 2, 'Concierge',   30),
  (2, 1, 'Kitchen',     15),
  (2, 2, 'Bedroom',     15),
  (2, 3, 'Kitchen,Bedroom', 25),
  (3, 1, 'Wohnzimmer',  30),
  (4, 1, 'Living room, Hall', 25);

INSERT INTO network_settings (lan_index, dhcp, address, subnetmask, gateway, dnsserver, dnsserver2, wanaddress) VALUES
  (1, '0', '192.0.2.10', '255.255.255.0', '192.0.2.1', '192.0.2.53', '198.51.100.53', NULL);

-- Templates of the files the appliance generates. sipconfgen fills the
-- SIP channel file from 'sip_sip.conf' and one 'account_<device type>'
-- section per door module, PSTN line and telephone; netconfgen fills the
-- interface and resolver files. Asterisk's files use CR LF like the
-- separators sipconfgen puts between the sections; the network files use
-- LF as ifupdown and the resolver expect.
--
-- Device types of the sample building: 'doormodule', 'phone',
-- 'pstngateway'. A device type without its template is left out of the
-- SIP channel file.
--
-- Two sets of SIP templates: the active one, without a prefix, makes
-- chan_sip's sip.conf (Asterisk 20); the one stored under 'pjsip:' makes
-- chan_pjsip's pjsip.conf (Asterisk 20 and 22). db/use-pjsip.sql and
-- db/use-chan_sip.sql switch between them; the other set keeps its prefix.
-- The account contexts are those of examples/asterisk/extensions.conf.

INSERT INTO templates (description, template_data, filename_dest) VALUES
('sip_sip.conf',
 '; SIP channel configuration of the intercom, written by sipconfgen.\r\n'
 '; Edit the templates in the database; this file is overwritten.\r\n'
 '[general]\r\n'
 'context=default\r\n'
 'allowguest=no\r\n'
 'alwaysauthreject=yes\r\n'
 'allowoverlap=no\r\n'
 'udpbindaddr=%NW_ADDRESS%\r\n'
 'transport=udp\r\n'
 'srvlookup=no\r\n'
 'language=de\r\n'
 'disallow=all\r\n'
 'allow=alaw\r\n'
 'allow=ulaw\r\n'
 'dtmfmode=rfc2833\r\n'
 'qualify=yes\r\n'
 'nat=force_rport,comedia\r\n'
 'localnet=%NW_NETWORK%/%NW_SUBNETMASK%\r\n'
 '%NW_WAN%',
 '/etc/asterisk/sip.conf'),

('account_doormodule',
 '[%SA_USERNAME%]\r\n'
 'type=friend\r\n'
 'context=from-door\r\n'
 'host=dynamic\r\n'
 'defaultuser=%SA_USERNAME%\r\n'
 'secret=%SA_PASSWORD%\r\n'
 'qualify=yes\r\n'
 'directmedia=no\r\n'
 'disallow=all\r\n'
 'allow=alaw\r\n'
 'allow=ulaw\r\n'
 'dtmfmode=rfc2833',
 ''),

('account_phone',
 '[%SA_USERNAME%]\r\n'
 'type=friend\r\n'
 'context=from-phone\r\n'
 'host=dynamic\r\n'
 'defaultuser=%SA_USERNAME%\r\n'
 'secret=%SA_PASSWORD%\r\n'
 'qualify=yes\r\n'
 'directmedia=no\r\n'
 'disallow=all\r\n'
 'allow=g722\r\n'
 'allow=alaw\r\n'
 'allow=ulaw\r\n'
 'dtmfmode=rfc2833',
 ''),

('account_pstngateway',
 '[%SA_USERNAME%]\r\n'
 'type=friend\r\n'
 'context=from-pstn\r\n'
 'host=dynamic\r\n'
 'defaultuser=%SA_USERNAME%\r\n'
 'secret=%SA_PASSWORD%\r\n'
 'insecure=port,invite\r\n'
 'qualify=yes\r\n'
 'directmedia=no\r\n'
 'disallow=all\r\n'
 'allow=alaw\r\n'
 'dtmfmode=rfc2833',
 ''),

('pjsip:sip_sip.conf',
 '; PJSIP channel configuration of the intercom, written by sipconfgen.\r\n'
 '; Edit the templates in the database; this file is overwritten.\r\n'
 '[global]\r\n'
 'type=global\r\n'
 'user_agent=vemo intercom\r\n'
 '\r\n'
 '[transport-udp]\r\n'
 'type=transport\r\n'
 'protocol=udp\r\n'
 'bind=%NW_ADDRESS%\r\n'
 'local_net=%NW_NETWORK%/%NW_SUBNETMASK%\r\n'
 'external_media_address=%NW_WANADDRESS%\r\n'
 'external_signaling_address=%NW_WANADDRESS%\r\n'
 '\r\n'
 '; What the account sections below share.\r\n'
 '[vemo-endpoint](!)\r\n'
 'type=endpoint\r\n'
 'transport=transport-udp\r\n'
 'disallow=all\r\n'
 'allow=alaw\r\n'
 'allow=ulaw\r\n'
 'dtmf_mode=rfc4733\r\n'
 'direct_media=no\r\n'
 'rtp_symmetric=yes\r\n'
 'force_rport=yes\r\n'
 'rewrite_contact=yes\r\n'
 'media_address=%NW_ADDRESS%\r\n'
 'bind_rtp_to_media_address=yes\r\n'
 'language=de\r\n'
 '\r\n'
 '[vemo-auth](!)\r\n'
 'type=auth\r\n'
 'auth_type=userpass\r\n'
 '\r\n'
 '[vemo-aor](!)\r\n'
 'type=aor\r\n'
 'max_contacts=1\r\n'
 'remove_existing=yes\r\n'
 'qualify_frequency=60',
 '/etc/asterisk/pjsip.conf'),

('pjsip:account_doormodule',
 '[%SA_USERNAME%](vemo-endpoint)\r\n'
 'context=from-door\r\n'
 'auth=%SA_USERNAME%\r\n'
 'aors=%SA_USERNAME%\r\n'
 '\r\n'
 '[%SA_USERNAME%](vemo-auth)\r\n'
 'username=%SA_USERNAME%\r\n'
 'password=%SA_PASSWORD%\r\n'
 '\r\n'
 '[%SA_USERNAME%](vemo-aor)',
 ''),

('pjsip:account_phone',
 '[%SA_USERNAME%](vemo-endpoint)\r\n'
 'context=from-phone\r\n'
 'allow=g722\r\n'
 'auth=%SA_USERNAME%\r\n'
 'aors=%SA_USERNAME%\r\n'
 '\r\n'
 '[%SA_USERNAME%](vemo-auth)\r\n'
 'username=%SA_USERNAME%\r\n'
 'password=%SA_PASSWORD%\r\n'
 '\r\n'
 '[%SA_USERNAME%](vemo-aor)',
 ''),

('pjsip:account_pstngateway',
 '[%SA_USERNAME%](vemo-endpoint)\r\n'
 'context=from-pstn\r\n'
 'disallow=all\r\n'
 'allow=alaw\r\n'
 'auth=%SA_USERNAME%\r\n'
 'outbound_auth=%SA_USERNAME%\r\n'
 'aors=%SA_USERNAME%\r\n'
 '\r\n'
 '[%SA_USERNAME%](vemo-auth)\r\n'
 'username=%SA_USERNAME%\r\n'
 'password=%SA_PASSWORD%\r\n'
 '\r\n'
 '[%SA_USERNAME%](vemo-aor)',
 ''),

('sip_rtp.conf',
 '; RTP port range of the intercom, written by sipconfgen.\r\n'
 '[general]\r\n'
 'rtpstart=10000\r\n'
 'rtpend=10200\r\n'
 'strictrtp=yes\r\n',
 '/etc/asterisk/rtp.conf'),

('network_interfaces_dhcp',
 '# LAN interface of the intercom, written by netconfgen.\n'
 'auto lo\n'
 'iface lo inet loopback\n'
 '\n'
 'auto eth0\n'
 'iface eth0 inet dhcp\n',
 '/etc/network/interfaces'),

('network_interfaces_static',
 '# LAN interface of the intercom, written by netconfgen.\n'
 'auto lo\n'
 'iface lo inet loopback\n'
 '\n'
 'auto eth0\n'
 'iface eth0 inet static\n'
 '\taddress %NW_ADDRESS%\n'
 '\tnetmask %NW_SUBNETMASK%\n'
 '\t%NW_GATEWAY%\n',
 '/etc/network/interfaces'),

('network_resolv.conf',
 '# Name servers of the intercom, written by netconfgen.\n'
 '%NW_DNSSERVER%',
 '/etc/resolv.conf');
