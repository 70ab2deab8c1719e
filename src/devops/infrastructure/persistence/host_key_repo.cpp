/*
 * Keeps one pinned key per address with hand-written SQL whose values are bound as parameters. Get
 * goes through the read helper, Add and Remove through the write helper; each passes a lambda that
 * receives the connection and hands its outcome out through captured locals or the returned error.
 * Add does not replace a key, so changing a pin takes a Remove and then an Add.
 */
#include "devops/infrastructure/persistence/host_key_repo.h"

#include <string>
#include <vector>

#include "base/model/generic.h"
#include "base/orm/mapper.h"

namespace persistence {

const hostKeyRepo HostKeyDao;

// Three outcomes: an error, an empty optional when the address has no pin, or the key.
utils::Result<std::optional<machine::PinnedKey>> hostKeyRepo::Get(
    const std::string& address) const {
  static const std::string sql =
      "SELECT `key_type`, `key`, `first_seen`, `first_by` FROM `t_host_key` WHERE `address` = ?";
  std::vector<orm::Value> params{orm::Codec<std::string>::ToValue(address)};
  std::vector<orm::Cell> cells(4);
  // The kinds follow the column order of the SELECT; reordering one means reordering the other.
  cells[0].kind = cells[1].kind = cells[3].kind = orm::Cell::Kind::Text;
  cells[2].kind = orm::Cell::Kind::Time;
  std::optional<machine::PinnedKey> found;
  utils::Err err = model::detail::Read([&](orm::Conn& conn) {
    // Cleared inside the callback, so a repeated run cannot return a row from an earlier one.
    found.reset();
    return conn.Query(sql, params, cells, [&] {
      machine::PinnedKey key;
      key.Address = address;
      key.Type = cells[0].text;
      key.Key = cells[1].text;
      if (!cells[2].null) key.FirstSeen = cells[2].time;
      key.FirstBy = cells[3].text;
      found = std::move(key);
    });
  });
  if (err) return *err;
  return found;
}

utils::Result<bool> hostKeyRepo::Add(const machine::PinnedKey& key) const {
  // A duplicate address changes nothing and reports no row affected.
  static const std::string sql =
      "INSERT INTO `t_host_key` (`address`, `key_type`, `key`, `first_seen`, `first_by`) "
      "VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE `id` = `id`";
  std::vector<orm::Value> params{orm::Codec<std::string>::ToValue(key.Address),
                                 orm::Codec<std::string>::ToValue(key.Type),
                                 orm::Codec<std::string>::ToValue(key.Key),
                                 orm::Codec<utils::OptDateTime>::ToValue(key.FirstSeen),
                                 orm::Codec<std::string>::ToValue(key.FirstBy)};
  bool pinned = false;
  utils::Err err = model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    auto done = conn.Exec(sql, params);
    if (!done) return done.Failure();
    // One row means this call's key was stored; false means the address already had a pin, which
    // Get will show.
    pinned = done->AffectedRows == 1;
    return {};
  });
  if (err) return *err;
  return pinned;
}

// Succeeds also when the address had no pin, as the row count is not looked at.
utils::Err hostKeyRepo::Remove(const std::string& address) const {
  static const std::string sql = "DELETE FROM `t_host_key` WHERE `address` = ?";
  std::vector<orm::Value> params{orm::Codec<std::string>::ToValue(address)};
  return model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    auto done = conn.Exec(sql, params);
    if (!done) return done.Failure();
    return {};
  });
}

}  // namespace persistence
