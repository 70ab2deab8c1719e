-- One row per script run on a host (single, live or one host of a batch), with the
-- script text as it ran and the head of its output.
CREATE TABLE IF NOT EXISTS `t_script_run` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `kind` VARCHAR(16) NOT NULL DEFAULT '',
  `batch_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `script_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `script_name` VARCHAR(255) NOT NULL DEFAULT '',
  `machine_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `machine_name` VARCHAR(255) NOT NULL DEFAULT '',
  `account_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `account_name` VARCHAR(255) NOT NULL DEFAULT '',
  `start_time` DATETIME NULL DEFAULT NULL,
  `end_time` DATETIME NULL DEFAULT NULL,
  `exit_status` INT NULL DEFAULT NULL,
  `output_bytes` BIGINT NOT NULL DEFAULT 0,
  `script` MEDIUMTEXT NOT NULL,
  `output` MEDIUMTEXT NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_machine_id` (`machine_id`),
  KEY `idx_script_id` (`script_id`),
  KEY `idx_start_time` (`start_time`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;
