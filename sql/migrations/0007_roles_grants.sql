-- Who may do what: a role per account, a switch to lock an account out, host groups
-- and the grants of hosts, groups and databases to accounts.
ALTER TABLE `t_account`
  ADD COLUMN IF NOT EXISTS `role` VARCHAR(16) NOT NULL DEFAULT 'admin' AFTER `status`,
  ADD COLUMN IF NOT EXISTS `disabled` TINYINT NOT NULL DEFAULT 0 AFTER `role`;

CREATE TABLE IF NOT EXISTS `t_host_group` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME NULL DEFAULT NULL,
  `creator_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator` VARCHAR(255) NOT NULL DEFAULT '',
  `update_time` DATETIME NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier` VARCHAR(255) NOT NULL DEFAULT '',
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `t_host_group_member` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME NULL DEFAULT NULL,
  `creator_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator` VARCHAR(255) NOT NULL DEFAULT '',
  `update_time` DATETIME NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier` VARCHAR(255) NOT NULL DEFAULT '',
  `group_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `machine_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_group_machine` (`group_id`, `machine_id`),
  KEY `idx_machine_id` (`machine_id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS `t_grant` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `create_time` DATETIME NULL DEFAULT NULL,
  `creator_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `creator` VARCHAR(255) NOT NULL DEFAULT '',
  `update_time` DATETIME NULL DEFAULT NULL,
  `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `modifier` VARCHAR(255) NOT NULL DEFAULT '',
  `account_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `kind` VARCHAR(16) NOT NULL DEFAULT '',
  `target_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_account_kind_target` (`account_id`, `kind`, `target_id`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;
