-- Hosts may log in with a private key: the key in use, its passphrase, and a generated
-- key waiting for its first successful login. All three hold sealed values.
ALTER TABLE `t_machine`
  ADD COLUMN `private_key` TEXT COLLATE utf8mb4_bin NOT NULL DEFAULT '' AFTER `port`,
  ADD COLUMN `passphrase` TEXT COLLATE utf8mb4_bin NOT NULL DEFAULT '' AFTER `private_key`,
  ADD COLUMN `pending_key` TEXT COLLATE utf8mb4_bin NOT NULL DEFAULT '' AFTER `passphrase`;
