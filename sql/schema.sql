-- Tables of the operations console. The service creates and alters none of them:
-- apply this file to the database named in the configuration before the first start.
--
-- Every table starts with the seven audit columns. Columns other than the two times
-- are NOT NULL with a zero default, so rows entered by hand read back like rows the
-- service wrote. Long texts (scripts, saved SQL) are MEDIUMTEXT so a large one is not
-- cut short; passwords have room for their hashed or encrypted forms.

CREATE TABLE IF NOT EXISTS `t_account` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME NULL DEFAULT NULL,
  `creator_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator` VARCHAR(255) NOT NULL DEFAULT '',
  `update_time` DATETIME NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier` VARCHAR(255) NOT NULL DEFAULT '',
  -- Binary collation: "Admin" is not "admin", and a stored secret compares exactly.
  `username` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `password` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `status` TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_username` (`username`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `t_machine` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME NULL DEFAULT NULL,
  `creator_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator` VARCHAR(255) NOT NULL DEFAULT '',
  `update_time` DATETIME NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier` VARCHAR(255) NOT NULL DEFAULT '',
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `ip` VARCHAR(255) NOT NULL DEFAULT '',
  `username` VARCHAR(255) NOT NULL DEFAULT '',
  `password` VARCHAR(1024) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `port` BIGINT NOT NULL DEFAULT 0,
  -- Sealed like the password: the key in use, its passphrase, a generated key not yet
  -- tested.
  `private_key` TEXT COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `passphrase` TEXT COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `pending_key` TEXT COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `t_machine_file` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME NULL DEFAULT NULL,
  `creator_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator` VARCHAR(255) NOT NULL DEFAULT '',
  `update_time` DATETIME NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier` VARCHAR(255) NOT NULL DEFAULT '',
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `machine_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `type` BIGINT NOT NULL DEFAULT 0,
  -- Paths compare byte for byte, as the host's file system does.
  `path` VARCHAR(4096) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_machine_id` (`machine_id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `t_machine_script` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME NULL DEFAULT NULL,
  `creator_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator` VARCHAR(255) NOT NULL DEFAULT '',
  `update_time` DATETIME NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier` VARCHAR(255) NOT NULL DEFAULT '',
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `machine_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `type` BIGINT NOT NULL DEFAULT 0,
  `description` TEXT NOT NULL DEFAULT '',
  `script` MEDIUMTEXT NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_machine_id` (`machine_id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `t_db` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME NULL DEFAULT NULL,
  `creator_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator` VARCHAR(255) NOT NULL DEFAULT '',
  `update_time` DATETIME NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier` VARCHAR(255) NOT NULL DEFAULT '',
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `type` VARCHAR(64) NOT NULL DEFAULT '',
  `host` VARCHAR(255) NOT NULL DEFAULT '',
  `port` INT NOT NULL DEFAULT 0,
  `network` VARCHAR(64) NOT NULL DEFAULT '',
  `username` VARCHAR(255) NOT NULL DEFAULT '',
  `password` VARCHAR(1024) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `database` VARCHAR(255) NOT NULL DEFAULT '',
  `remark` VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `t_db_sql` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME NULL DEFAULT NULL,
  `creator_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator` VARCHAR(255) NOT NULL DEFAULT '',
  `update_time` DATETIME NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier` VARCHAR(255) NOT NULL DEFAULT '',
  `db_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `type` INT NOT NULL DEFAULT 0,
  `sql` MEDIUMTEXT NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_db_creator_type` (`db_id`, `creator_id`, `type`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

-- One row per terminal opened in the console, with where its recording lies.
CREATE TABLE IF NOT EXISTS `t_terminal_session` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `machine_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `machine_name` VARCHAR(255) NOT NULL DEFAULT '',
  `machine_address` VARCHAR(255) NOT NULL DEFAULT '',
  `account_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `account_name` VARCHAR(255) NOT NULL DEFAULT '',
  `client_address` VARCHAR(64) NOT NULL DEFAULT '',
  `start_time` DATETIME NULL DEFAULT NULL,
  `end_time` DATETIME NULL DEFAULT NULL,
  `end_reason` VARCHAR(16) NULL DEFAULT NULL,
  `exit_status` INT NULL DEFAULT NULL,
  `output_bytes` BIGINT NOT NULL DEFAULT 0,
  `recording_file` VARCHAR(255) NOT NULL DEFAULT '',
  `recording_bytes` BIGINT NOT NULL DEFAULT 0,
  `recording_error` VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_machine_id` (`machine_id`),
  KEY `idx_account_id` (`account_id`),
  KEY `idx_start_time` (`start_time`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

-- Pinned SSH host keys, shared by every instance: one key per address ("ip:port"),
-- recorded by the first instance that connects.
CREATE TABLE IF NOT EXISTS `t_host_key` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `address` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  `key_type` VARCHAR(64) NOT NULL DEFAULT '',
  `key` TEXT COLLATE utf8mb4_bin NOT NULL,
  `first_seen` DATETIME NULL DEFAULT NULL,
  `first_by` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_address` (`address`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

-- The schema version this file creates; sql/migrations brings older databases to it
-- (devops-admin db migrate).
CREATE TABLE IF NOT EXISTS `t_schema_version` (
  `version` INT NOT NULL,
  `applied_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`version`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

INSERT IGNORE INTO `t_schema_version` (`version`) VALUES (6);
