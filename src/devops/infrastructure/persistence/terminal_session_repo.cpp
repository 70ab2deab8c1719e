/*
 * Stores terminal sessions and finds those still open or old enough to clear away. Single rows and
 * pages go through the generic data access, while the two batch lists add their own condition to
 * SelectAll and map the result with ReadRows. Each batch holds at most limit rows from the lowest
 * id up.
 */
#include "devops/infrastructure/persistence/terminal_session_repo.h"

#include <string>

#include "base/global/global.h"
#include "base/model/generic.h"

namespace persistence {

const terminalSessionRepo TerminalSessionDao;

namespace {

using Row = entity::TerminalSession;

// Every column of the rows the statement selects, in id order or as it says.
utils::Result<std::vector<Row>> ReadRows(const std::string& sql,
                                         const std::vector<orm::Value>& params) {
  // Must be the same field list SelectAll uses, so that selected columns and mapped fields line
  // up.
  return model::detail::ReadRows<Row>(sql, params, model::detail::AllFields<Row>());
}

// Ends after the table name, so callers can append WHERE, ORDER BY and LIMIT.
std::string SelectAll() {
  using M = orm::Meta<Row>;
  return "SELECT " + model::detail::ColumnList(M::Columns(), model::detail::AllFields<Row>(), {}) +
         " FROM " + orm::Quote(M::Table());
}

}  // namespace

utils::Err terminalSessionRepo::Create(entity::TerminalSession& session) const {
  return model::Insert(session);
}

utils::Err terminalSessionRepo::UpdateById(const entity::TerminalSession& session) const {
  return model::UpdateById(session);
}

std::optional<entity::TerminalSession> terminalSessionRepo::GetById(std::uint64_t id) const {
  entity::TerminalSession session;
  if (utils::Err err = model::GetById(session, id)) {
    if (!err->Is(utils::ErrorKind::NotFound)) {
      global::Log->Error("读取终端会话失败: " + err->Text);
    }
    return std::nullopt;
  }
  return session;
}

model::PageResult<entity::TerminalSession> terminalSessionRepo::GetPageList(
    const entity::TerminalSession& condition, const model::PageParam& page,
    const std::vector<std::uint64_t>* onlyHosts) const {
  return model::GetPage<entity::TerminalSession>(page, condition, {}, {"machine_id", onlyHosts});
}

utils::Result<std::vector<entity::TerminalSession>> terminalSessionRepo::ListOpen(int limit) const {
  // There is no cursor: a session that stays open comes back in the next call.
  static const std::string sql = SelectAll() + " WHERE `end_time` IS NULL ORDER BY `id` LIMIT ?";
  return ReadRows(sql, {orm::Codec<std::int64_t>::ToValue(limit)});
}

utils::Result<std::vector<entity::TerminalSession>> terminalSessionRepo::ListEndedBefore(
    const utils::DateTime& cutoff, int limit) const {
  // A session without an end is judged by its start. With the cutoff at day 10, one started on day
  // 8 is listed if it has no end, but not if it ended on day 11.
  static const std::string sql =
      SelectAll() + " WHERE COALESCE(`end_time`, `start_time`) < ? ORDER BY `id` LIMIT ?";
  return ReadRows(sql, {orm::Codec<utils::DateTime>::ToValue(cutoff),
                        orm::Codec<std::int64_t>::ToValue(limit)});
}

utils::Err terminalSessionRepo::Delete(std::uint64_t id) const {
  // The empty session only selects the table.
  return model::DeleteById(entity::TerminalSession{}, id);
}

}  // namespace persistence
