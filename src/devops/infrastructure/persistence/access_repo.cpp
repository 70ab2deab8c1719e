/*
 * Stores and reads what an account may reach: its role, its grants on hosts, host groups and
 * databases, and the members of those groups. Public methods run their SQL in a callable passed to
 * model::detail::Read or Write, directly or through OneId, and that call supplies the connection.
 * Results gather in locals outside the callable and are handed on only after the call succeeded,
 * so a failure leaves the caller's entity as it was. A grant names its target by kind and
 * target_id together, since hosts, groups and databases share the one id column.
 */
#include "devops/infrastructure/persistence/access_repo.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "base/model/generic.h"

namespace persistence {
namespace {

orm::Value Id(std::uint64_t id) {
  return orm::Codec<std::uint64_t>::ToValue(id);
}

orm::Value Text(std::string_view text) {
  orm::Value v;
  v.kind = orm::Value::Kind::Text;
  v.text = text;
  return v;
}

// The first column of every row, as ids.
utils::Result<std::vector<std::uint64_t>> Ids(orm::Conn& conn, const std::string& sql,
                                              const std::vector<orm::Value>& params) {
  // One cell serves the whole result: the query refills it for each row, and the callback copies
  // the id out before the next row arrives. The SQL must therefore select a single unsigned
  // column.
  std::array<orm::Cell, 1> cells{};
  cells[0].kind = orm::Cell::Kind::Uint;
  std::vector<std::uint64_t> out;
  // An Err is true when it holds an error, a Result when it holds a value, so the two kinds of
  // check read opposite ways.
  if (utils::Err err = conn.Query(sql, params, cells, [&] { out.push_back(cells[0].u); })) {
    return *err;
  }
  return out;
}

// std::unique drops only neighbouring equals, so the sort has to come first: 5,3,5 becomes 3,5,5
// and then 3,5.
void SortUnique(std::vector<std::uint64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Gives three outcomes: an error when the read fails, an empty optional when no row matches, else
// the first id. The SQL must have exactly one placeholder, which takes the id.
utils::Result<std::optional<std::uint64_t>> OneId(const std::string& sql, std::uint64_t id) {
  std::optional<std::uint64_t> found;
  utils::Err err = model::detail::Read([&](orm::Conn& conn) -> utils::Err {
    // Clears what an earlier run of this callable may have found, so a repeated run cannot return
    // a stale id.
    found.reset();
    auto ids = Ids(conn, sql, {Id(id)});
    if (!ids) return ids.Failure();
    if (!ids->empty()) found = ids->front();
    return {};
  });
  if (err) return *err;
  return found;
}

// Drops the affected-row count, so an UPDATE or DELETE that matches no row still counts as
// success.
utils::Err Exec(orm::Conn& conn, const std::string& sql, const std::vector<orm::Value>& params) {
  auto done = conn.Exec(sql, params);
  return done ? utils::Err{} : utils::Err{done.Failure()};
}

}  // namespace

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this file. The constexpr constructor makes it ready before any dynamic
// initialization runs.
const accessRepo AccessDao;

// An unknown account is no error: the result comes back with Exists unset and no hosts or
// databases. Callers must look at Exists before they use the role.
utils::Result<repository::AccountAccess> accessRepo::LoadAccount(std::uint64_t accountId) const {
  repository::AccountAccess out;
  utils::Err err = model::detail::Read([&](orm::Conn& conn) -> utils::Err {
    out = {};
    std::array<orm::Cell, 2> cells{};
    cells[0].kind = orm::Cell::Kind::Text;
    cells[1].kind = orm::Cell::Kind::Int;
    std::vector<orm::Value> params{Id(accountId)};
    if (utils::Err e = conn.Query("SELECT `role`, `disabled` FROM `t_account` WHERE `id` = ?",
                                  params, cells, [&] {
                                    out.Exists = true;
                                    out.Role = cells[0].text;
                                    out.Disabled = cells[1].i != 0;
                                  })) {
      return e;
    }
    // Without an account row the grant queries are skipped, so grants left behind for a missing id
    // are not reported.
    if (!out.Exists) return {};
    // Joins hosts granted directly with the members of granted groups. With a grant on host 5 and
    // one on a group holding 3 and 5, the UNION yields 3 and 5 once each. Each half has its own
    // placeholder, hence the id twice.
    auto hosts = Ids(conn,
                     "SELECT `target_id` FROM `t_grant` WHERE `account_id` = ? AND `kind` = "
                     "'host' UNION SELECT m.`machine_id` FROM `t_grant` g JOIN "
                     "`t_host_group_member` m ON m.`group_id` = g.`target_id` WHERE "
                     "g.`account_id` = ? AND g.`kind` = 'group'",
                     {Id(accountId), Id(accountId)});
    if (!hosts) return hosts.Failure();
    auto dbs = Ids(
        conn, "SELECT `target_id` FROM `t_grant` WHERE `account_id` = ? AND `kind` = 'db'", params);
    if (!dbs) return dbs.Failure();
    out.Hosts = std::move(*hosts);
    out.Dbs = std::move(*dbs);
    return {};
  });
  if (err) return *err;
  // UNION promises no order, and the database query has no ORDER BY, so both lists are put in
  // ascending order here.
  SortUnique(out.Hosts);
  SortUnique(out.Dbs);
  return out;
}

utils::Result<std::optional<std::uint64_t>> accessRepo::HostOfFile(std::uint64_t fileId) const {
  return OneId("SELECT `machine_id` FROM `t_machine_file` WHERE `id` = ?", fileId);
}

utils::Result<std::optional<std::uint64_t>> accessRepo::HostOfScript(std::uint64_t scriptId) const {
  return OneId("SELECT `machine_id` FROM `t_machine_script` WHERE `id` = ?", scriptId);
}

utils::Result<std::optional<std::uint64_t>> accessRepo::HostOfSession(
    std::uint64_t sessionId) const {
  return OneId("SELECT `machine_id` FROM `t_terminal_session` WHERE `id` = ?", sessionId);
}

// Reads groups and members in two queries rather than a join, so a group without members still
// appears, with an empty MachineIds.
utils::Result<std::vector<repository::HostGroupRow>> accessRepo::ListGroups() const {
  std::vector<repository::HostGroupRow> out;
  utils::Err err = model::detail::Read([&](orm::Conn& conn) -> utils::Err {
    out.clear();
    std::array<orm::Cell, 3> cells{};
    cells[0].kind = orm::Cell::Kind::Uint;
    cells[1].kind = orm::Cell::Kind::Text;
    cells[2].kind = orm::Cell::Kind::Time;
    // Maps a group id to its position in out. Positions stay valid while out grows, where pointers
    // to rows would not. Groups 4 and 9 give 4 to 0 and 9 to 1, so a member row (9, 12) adds 12 to
    // out[1].
    std::map<std::uint64_t, std::size_t> at;
    if (utils::Err e = conn.Query(
            "SELECT `id`, `name`, `create_time` FROM `t_host_group` ORDER BY `id`", {}, cells, [&] {
              repository::HostGroupRow row;
              row.Group.Id = cells[0].u;
              row.Group.Name = cells[1].text;
              if (!cells[2].null) row.Group.CreateTime = cells[2].time;
              at[row.Group.Id] = out.size();
              out.push_back(std::move(row));
            })) {
      return e;
    }
    std::array<orm::Cell, 2> members{};
    members[0].kind = orm::Cell::Kind::Uint;
    members[1].kind = orm::Cell::Kind::Uint;
    return conn.Query(
        "SELECT `group_id`, `machine_id` FROM `t_host_group_member` ORDER BY `machine_id`", {},
        members, [&] {
          auto it = at.find(members[0].u);
          // Members whose group was not in the first result are skipped. As the rows come by
          // machine_id, each group's list ends up ascending.
          if (it != at.end()) out[it->second].MachineIds.push_back(members[1].u);
        });
  });
  if (err) return *err;
  return out;
}

utils::Err accessRepo::SaveGroup(entity::HostGroup& group,
                                 const std::vector<std::uint64_t>& machineIds) const {
  using Meta = orm::Meta<entity::HostGroup>;
  // Id 0 means a new group. This is settled before the write, and group.Id stays untouched until
  // the write has succeeded, so a failed creation can be tried again as a creation.
  const bool creating = group.Id == 0;
  std::uint64_t newId = 0;
  utils::Err err = model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    std::uint64_t id = group.Id;
    if (creating) {
      auto done = conn.Exec(
          "INSERT INTO " + orm::Quote(Meta::Table()) +
              " (`create_time`, `creator_id`, `creator`, `update_time`, "
              "`modifier_id`, `modifier`, `name`) VALUES (?,?,?,?,?,?,?)",
          std::vector<orm::Value>{orm::Codec<utils::OptDateTime>::ToValue(group.CreateTime),
                                  Id(group.CreatorId), Text(group.Creator),
                                  orm::Codec<utils::OptDateTime>::ToValue(group.UpdateTime),
                                  Id(group.ModifierId), Text(group.Modifier), Text(group.Name)});
      if (!done) return done.Failure();
      // The member rows below need the id the database has just assigned.
      id = done->InsertId;
    } else {
      if (utils::Err e =
              Exec(conn,
                   "UPDATE `t_host_group` SET `name` = ?, `update_time` = ?, "
                   "`modifier_id` = ?, `modifier` = ? WHERE `id` = ?",
                   {Text(group.Name), orm::Codec<utils::OptDateTime>::ToValue(group.UpdateTime),
                    Id(group.ModifierId), Text(group.Modifier), Id(id)})) {
        return e;
      }
      // An edit replaces the whole membership: the old rows go first, then the given list is
      // inserted. An empty machineIds leaves the group without members.
      if (utils::Err e =
              Exec(conn, "DELETE FROM `t_host_group_member` WHERE `group_id` = ?", {Id(id)})) {
        return e;
      }
    }
    for (std::uint64_t m : machineIds) {
      // IGNORE lets a row that breaks a unique key be skipped instead of failing the save. The
      // rows carry the group's UpdateTime as their create_time, because an edit writes them anew.
      if (utils::Err e =
              Exec(conn,
                   "INSERT IGNORE INTO `t_host_group_member` (`create_time`, "
                   "`group_id`, `machine_id`) VALUES (?,?,?)",
                   {orm::Codec<utils::OptDateTime>::ToValue(group.UpdateTime), Id(id), Id(m)})) {
        return e;
      }
    }
    newId = id;
    return {};
  });
  if (!err) group.Id = newId;
  return err;
}

utils::Err accessRepo::DeleteGroup(std::uint64_t id) const {
  return model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    // Members and grants that refer to the group go before the group itself, so no step leaves
    // them pointing at a deleted row. The kind condition matters: deleting group 7 must not remove
    // a grant on host 7.
    if (auto e = Exec(conn, "DELETE FROM `t_host_group_member` WHERE `group_id` = ?", {Id(id)}))
      return e;
    if (auto e = Exec(conn, "DELETE FROM `t_grant` WHERE `kind` = 'group' AND `target_id` = ?",
                      {Id(id)}))
      return e;
    return Exec(conn, "DELETE FROM `t_host_group` WHERE `id` = ?", {Id(id)});
  });
}

utils::Result<std::vector<entity::Grant>> accessRepo::ListGrants(std::uint64_t accountId) const {
  std::vector<entity::Grant> out;
  utils::Err err = model::detail::Read([&](orm::Conn& conn) -> utils::Err {
    out.clear();
    std::array<orm::Cell, 5> cells{};
    cells[0].kind = orm::Cell::Kind::Uint;
    cells[1].kind = orm::Cell::Kind::Uint;
    cells[2].kind = orm::Cell::Kind::Text;
    cells[3].kind = orm::Cell::Kind::Uint;
    cells[4].kind = orm::Cell::Kind::Time;
    std::string sql =
        "SELECT `id`, `account_id`, `kind`, `target_id`, `create_time` FROM `t_grant`";
    std::vector<orm::Value> params;
    // Account id 0 stands for no filter and lists the grants of all accounts.
    if (accountId != 0) {
      sql += " WHERE `account_id` = ?";
      params.push_back(Id(accountId));
    }
    sql += " ORDER BY `id`";
    return conn.Query(sql, params, cells, [&] {
      entity::Grant g;
      g.Id = cells[0].u;
      g.AccountId = cells[1].u;
      g.Kind = cells[2].text;
      g.TargetId = cells[3].u;
      if (!cells[4].null) g.CreateTime = cells[4].time;
      out.push_back(std::move(g));
    });
  });
  if (err) return *err;
  return out;
}

utils::Err accessRepo::AddGrant(entity::Grant& grant) const {
  std::uint64_t id = 0;
  utils::Err err = model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    if (auto e =
            Exec(conn,
                 "INSERT IGNORE INTO `t_grant` (`create_time`, `creator_id`, `creator`, "
                 "`account_id`, `kind`, `target_id`) VALUES (?,?,?,?,?,?)",
                 {orm::Codec<utils::OptDateTime>::ToValue(grant.CreateTime), Id(grant.CreatorId),
                  Text(grant.Creator), Id(grant.AccountId), Text(grant.Kind), Id(grant.TargetId)}))
      return e;
    // Looks the id up by account, kind and target instead of using the insert id, because an
    // ignored insert creates no row. Adding a grant that is already there thus returns the id of
    // the existing one.
    auto ids = Ids(conn,
                   "SELECT `id` FROM `t_grant` WHERE `account_id` = ? AND `kind` = ? AND "
                   "`target_id` = ?",
                   {Id(grant.AccountId), Text(grant.Kind), Id(grant.TargetId)});
    if (!ids) return ids.Failure();
    if (!ids->empty()) id = ids->front();
    return {};
  });
  if (!err) grant.Id = id;
  return err;
}

utils::Err accessRepo::DeleteGrant(std::uint64_t id) const {
  return model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    return Exec(conn, "DELETE FROM `t_grant` WHERE `id` = ?", {Id(id)});
  });
}

utils::Result<std::optional<std::uint64_t>> accessRepo::AccountOfGrant(std::uint64_t id) const {
  return OneId("SELECT `account_id` FROM `t_grant` WHERE `id` = ?", id);
}

utils::Err accessRepo::DeleteAccount(std::uint64_t id) const {
  return model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    // Grants go first, so the account is never removed while its grants remain.
    if (auto e = Exec(conn, "DELETE FROM `t_grant` WHERE `account_id` = ?", {Id(id)})) return e;
    return Exec(conn, "DELETE FROM `t_account` WHERE `id` = ?", {Id(id)});
  });
}

// Zero means that no enabled admin exists besides the excluded account, whether or not that
// account is one itself. COUNT yields a single row even when nothing matches.
utils::Result<std::int64_t> accessRepo::CountOtherEnabledAdmins(std::uint64_t excluded) const {
  std::int64_t n = 0;
  utils::Err err = model::detail::Read([&](orm::Conn& conn) -> utils::Err {
    std::array<orm::Cell, 1> cells{};
    cells[0].kind = orm::Cell::Kind::Int;
    return conn.Query(
        "SELECT COUNT(*) FROM `t_account` WHERE `role` = 'admin' AND `disabled` = 0 AND `id` <> ?",
        std::vector<orm::Value>{Id(excluded)}, cells, [&] { n = cells[0].i; });
  });
  if (err) return *err;
  return n;
}

}  // namespace persistence
