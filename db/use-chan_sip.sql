-- Makes sipconfgen write chan_sip's sip.conf (Asterisk 20) from the
-- template set stored under the prefix 'chan_sip:'; the chan_pjsip set is
-- kept under the prefix 'pjsip:'. Then run sipconfgen.
--
--   mariadb vemo < db/use-chan_sip.sql
--
-- Nothing changes when there is no 'chan_sip:' set (run twice, say).
UPDATE templates SET description = CONCAT('pjsip:', description)
 WHERE (description = 'sip_sip.conf' OR description LIKE 'account\_%')
   AND (SELECT n FROM (SELECT COUNT(*) AS n FROM templates WHERE description LIKE 'chan_sip:%') AS other) > 0;
UPDATE templates SET description = SUBSTRING(description, LENGTH('chan_sip:') + 1)
 WHERE description LIKE 'chan_sip:%';
