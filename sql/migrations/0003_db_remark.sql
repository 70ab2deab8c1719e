-- A registered database's free-text note.
ALTER TABLE `t_db` ADD COLUMN IF NOT EXISTS `remark` VARCHAR(1024) NOT NULL DEFAULT '' AFTER `database`;
