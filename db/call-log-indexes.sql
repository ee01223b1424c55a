-- The indexes of the call log that vemo-log reads by: the newest calls,
-- those of one flat, the unanswered ones. db/schema.sql creates them with
-- the table; a database created from an older schema gets them with
--
--   mariadb vemo < call-log-indexes.sql
--
-- once (about 3 seconds for a million calls). Run again, it stops with
-- "Duplicate key name" and changes nothing.

ALTER TABLE calls
  ADD KEY datetime (datetime),
  ADD KEY called_datetime (called, datetime),
  ADD KEY answered_datetime (answered, datetime);
