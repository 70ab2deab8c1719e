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
