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
