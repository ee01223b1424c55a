-- Database `vemo`: the whole configuration of the intercom appliance and
-- its call log.
--
-- Every text column is binary: names, numbers, passwords and templates are
-- stored and compared byte for byte (case-sensitive, any encoding). Keys
-- that the programs look up carry a plain index and no UNIQUE constraint:
-- a duplicated number, user name or template is meaningful, the programs
-- treat it as "not found".
--
-- Flags are texts: the programs test them for exactly '1'.

CREATE TABLE apartments (
  id                 INT NOT NULL AUTO_INCREMENT,
  name               VARBINARY(1024) NULL DEFAULT '',
  caller_number      VARBINARY(1024) NULL DEFAULT '',
  contact_number     VARBINARY(1024) NULL DEFAULT '',
  contact_number_use VARBINARY(16)  NULL DEFAULT '0',
  PRIMARY KEY (id),
  KEY caller_number (caller_number)
) ENGINE=InnoDB;

CREATE TABLE call_routings (
  apartment_id INT NULL,
  priority     INT NULL,
  sip_accounts VARBINARY(2048) NULL DEFAULT '',
  ring_time    INT NULL,
  KEY apartment_priority (apartment_id, priority)
) ENGINE=InnoDB;

CREATE TABLE calls (
  id            INT UNSIGNED NOT NULL AUTO_INCREMENT,
  datetime      VARBINARY(32)  NULL DEFAULT '',
  apartment_id  INT NULL DEFAULT 0,
  caller        VARBINARY(1024) NULL DEFAULT '',
  caller_name   VARBINARY(1024) NULL DEFAULT '',
  called        VARBINARY(1024) NULL DEFAULT '',
  called_name   VARBINARY(1024) NULL DEFAULT '',
  answered      VARBINARY(1024) NULL DEFAULT '',
  answered_name VARBINARY(1024) NULL DEFAULT '',
  PRIMARY KEY (id),
  -- vemo-log: the newest calls, those of one flat, the unanswered ones.
  KEY datetime (datetime),
  KEY called_datetime (called, datetime),
  KEY answered_datetime (answered, datetime)
) ENGINE=InnoDB;

CREATE TABLE door_modules (
  username    VARBINARY(1024) NULL DEFAULT '',
  name        VARBINARY(1024) NULL DEFAULT '',
  authname    VARBINARY(1024) NULL DEFAULT '',
  password    VARBINARY(1024) NULL DEFAULT '',
  device_type VARBINARY(1024) NULL DEFAULT '',
  KEY username (username),
  KEY name (name)
) ENGINE=InnoDB;

CREATE TABLE network_settings (
  lan_index  INT NULL,
  dhcp       VARBINARY(16)  NULL DEFAULT '0',
  address    VARBINARY(1024) NULL DEFAULT '',
  subnetmask VARBINARY(1024) NULL DEFAULT '',
  gateway    VARBINARY(1024) NULL DEFAULT '',
  dnsserver  VARBINARY(1024) NULL DEFAULT '',
  dnsserver2 VARBINARY(1024) NULL DEFAULT '',
  wanaddress VARBINARY(1024) NULL DEFAULT NULL,
  KEY lan_index (lan_index)
) ENGINE=InnoDB;

CREATE TABLE pstn_line (
  username    VARBINARY(1024) NULL DEFAULT '',
  active      VARBINARY(16)  NULL DEFAULT '0',
  authname    VARBINARY(1024) NULL DEFAULT '',
  password    VARBINARY(1024) NULL DEFAULT '',
  device_type VARBINARY(1024) NULL DEFAULT '',
  KEY active (active)
) ENGINE=InnoDB;

CREATE TABLE sip_accounts (
  name         VARBINARY(1024) NULL DEFAULT '',
  username     VARBINARY(1024) NULL DEFAULT '',
  active       VARBINARY(16)  NULL DEFAULT '0',
  apartment_id INT NULL,
  authname     VARBINARY(1024) NULL DEFAULT '',
  password     VARBINARY(1024) NULL DEFAULT '',
  device_type  VARBINARY(1024) NULL DEFAULT '',
  KEY username (username),
  KEY apartment_name (apartment_id, name)
) ENGINE=InnoDB;

CREATE TABLE templates (
  description   VARBINARY(1024) NULL DEFAULT '',
  template_data LONGBLOB NULL,
  filename_dest VARBINARY(1024) NULL DEFAULT '',
  KEY description (description)
) ENGINE=InnoDB;
