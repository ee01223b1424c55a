-- Makes sipconfgen write chan_pjsip's pjsip.conf (Asterisk 22, or 20 with
-- chan_pjsip) from the template set stored under the prefix 'pjsip:'; the
-- chan_sip set is kept under the prefix 'chan_sip:'. Then run sipconfgen.
--
--   mariadb vemo < db/use-pjsip.sql
--
-- Nothing changes when there is no 'pjsip:' set (run twice, say).
UPDATE templates SET description = CONCAT('chan_sip:', description)
 WHERE (description = 'sip_sip.conf' OR description LIKE 'account\_%')
   AND (SELECT n FROM (SELECT COUNT(*) AS n FROM templates WHERE description LIKE 'pjsip:%') AS other) > 0;
UPDATE templates SET description = SUBSTRING(description, LENGTH('pjsip:') + 1)
 WHERE description LIKE 'pjsip:%';
