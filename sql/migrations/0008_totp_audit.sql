-- Two-factor login: the sealed TOTP secret in use, one waiting for its first code, and
-- the last time step a code was accepted for (each code is usable once).
ALTER TABLE `t_account`
  ADD COLUMN IF NOT EXISTS `totp_secret` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '' AFTER `disabled`,
  ADD COLUMN IF NOT EXISTS `totp_pending` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL DEFAULT '' AFTER `totp_secret`,
  ADD COLUMN IF NOT EXISTS `totp_last_step` BIGINT NOT NULL DEFAULT 0 AFTER `totp_pending`;
-- The audit trail: one row per operation-log entry. ref_kind/ref_id name the record an
-- entry produced (a terminal session, a script run), NULL when none.
CREATE TABLE IF NOT EXISTS `t_audit` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `time` DATETIME NULL DEFAULT NULL,
  `account_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `account_name` VARCHAR(255) NOT NULL DEFAULT '',
  `client_address` VARCHAR(64) NOT NULL DEFAULT '',
  `method` VARCHAR(16) NOT NULL DEFAULT '',
  `route` VARCHAR(255) NOT NULL DEFAULT '',
  `path` VARCHAR(4096) NOT NULL DEFAULT '',
  `machine_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `description` VARCHAR(255) NOT NULL DEFAULT '',
  `params` TEXT NOT NULL DEFAULT '',
  `code` INT NOT NULL DEFAULT 0,
  `message` VARCHAR(1024) NOT NULL DEFAULT '',
  `elapsed_ms` BIGINT NOT NULL DEFAULT 0,
  `ref_kind` VARCHAR(16) NULL DEFAULT NULL,
  `ref_id` BIGINT UNSIGNED NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_time` (`time`),
  KEY `idx_account_id` (`account_id`),
  KEY `idx_machine_id` (`machine_id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;
