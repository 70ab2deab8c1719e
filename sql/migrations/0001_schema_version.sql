-- The version table itself: databases made before it have version 0.
CREATE TABLE IF NOT EXISTS `t_schema_version` (
  `version` INT NOT NULL,
  `applied_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`version`)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4 COLLATE = utf8mb4_unicode_ci;
