/*
 * Writes audit rows in batches, deletes old ones in limited portions and searches them page by
 * page. Inserts and deletes go through the private Exec, which picks the pool; searches go through
 * model::detail::Read. Statements are assembled from the entity's metadata, and a field mask keeps
 * the column list, the placeholders and the bound values in step. Where builds one condition that
 * the count and the page query of a search share.
 */
#include "devops/infrastructure/persistence/audit_repo.h"

#include <string>

#include "base/model/generic.h"

namespace persistence {

const auditRepo AuditDao;

namespace {

using Row = entity::Audit;
using M = orm::Meta<Row>;

// The columns written on insert: all but the id.
model::detail::Mask InsertMask() {
  // Bit k of a mask stands for field k. Were Id field 0 of four, 1111 would become 1110.
  return model::detail::AllFields<Row>() & ~(model::detail::Mask{1} << M::IndexOf("Id"));
}

// LIKE's own characters taken literally (backslash is the default escape).
std::string LikePattern(const std::string& text) {
  // Wraps the text in % so that it matches anywhere: 50%_a becomes %50\%\_a%.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The values bound refer to their texts: pattern holds the LIKE text for the statement.
std::string Where(const repository::AuditFilter& f, std::vector<orm::Value>& params,
                  std::string& pattern) {
  std::string where;
  // The first term opens the WHERE clause and later ones are joined with AND. Every term must push
  // its values right after it is added, since they are bound by position.
  auto add = [&](const char* term) {
    where += where.empty() ? " WHERE " : " AND ";
    where += term;
  };
  // Zero ids, absent times and an empty text set no condition; with none set the result is an
  // empty string and all rows match.
  if (f.AccountId != 0) {
    add("`account_id` = ?");
    params.push_back(orm::Codec<std::uint64_t>::ToValue(f.AccountId));
  }
  if (f.MachineId != 0) {
    add("`machine_id` = ?");
    params.push_back(orm::Codec<std::uint64_t>::ToValue(f.MachineId));
  }
  if (f.From) {
    add("`time` >= ?");
    params.push_back(orm::Codec<utils::DateTime>::ToValue(*f.From));
  }
  if (f.To) {
    add("`time` <= ?");
    params.push_back(orm::Codec<utils::DateTime>::ToValue(*f.To));
  }
  if (!f.Text.empty()) {
    // The parentheses are needed because AND binds tighter than OR; without them the other
    // conditions would apply to the first LIKE only.
    add("(`description` LIKE ? OR `path` LIKE ? OR `params` LIKE ? OR `account_name` LIKE ? "
        "OR `message` LIKE ?)");
    pattern = LikePattern(f.Text);
    // One value for each of the five LIKE placeholders above.
    for (int i = 0; i < 5; ++i) params.push_back(orm::Codec<std::string>::ToValue(pattern));
  }
  return where;
}

}  // namespace

utils::Err auditRepo::Exec(const std::string& sql, const std::vector<orm::Value>& params,
                           std::uint64_t* affected) const {
  // One statement, atomic by itself: no transaction of its own is needed.
  auto unit = [&](orm::Conn& conn) -> utils::Err {
    auto r = conn.Exec(sql, params);
    if (!r) return r.Failure();
    if (affected != nullptr) *affected = r->AffectedRows;
    return {};
  };
  // Uses the repository's own pool when it was given one, else the default write path.
  if (writes_) return writes_->Run(unit);
  return model::detail::Write(unit);
}

utils::Err auditRepo::InsertAll(const std::vector<entity::Audit>& rows) const {
  // An INSERT with no tuple after VALUES is invalid SQL, so an empty batch succeeds without a
  // statement.
  if (rows.empty()) return {};
  static const std::string head = "INSERT INTO " + orm::Quote(M::Table()) + " (" +
                                  model::detail::ColumnList(M::Columns(), InsertMask(), {}) +
                                  ") VALUES ";
  const model::detail::Mask mask = InsertMask();
  std::string tuple = "(";
  for (std::size_t k = 0; k < M::Columns().size(); ++k) {
    if (!(mask >> k & 1)) continue;
    // A length of 1 means only the opening parenthesis is there, so no comma is due yet. Three
    // columns give (?,?,?).
    tuple += tuple.size() == 1 ? "?" : ",?";
  }
  tuple += ')';
  std::string sql = head;
  std::vector<orm::Value> params;
  for (const Row& row : rows) {
    if (&row != &rows.front()) sql += ',';
    sql += tuple;
    // Adds the row's values in field order under the same mask as the columns. Two rows of three
    // columns give two tuples and six values.
    orm::ForEachField(row, [&](std::size_t k, const auto& field) {
      if (mask >> k & 1) params.push_back(orm::CodecOf<decltype(field)>::ToValue(field));
    });
  }
  return Exec(sql, params, nullptr);
}

// Removes at most limit rows older than the cutoff; a row exactly at the cutoff stays. The
// returned count tells a caller whether the limit was reached and more may remain.
utils::Result<std::uint64_t> auditRepo::DeleteBefore(const utils::DateTime& cutoff,
                                                     int limit) const {
  static const std::string sql =
      "DELETE FROM " + orm::Quote(M::Table()) + " WHERE `time` < ? LIMIT ?";
  const std::vector<orm::Value> params{orm::Codec<utils::DateTime>::ToValue(cutoff),
                                       orm::Codec<std::int64_t>::ToValue(limit)};
  std::uint64_t removed = 0;
  if (utils::Err err = Exec(sql, params, &removed)) return *err;
  return removed;
}

model::PageResult<entity::Audit> auditRepo::Search(const repository::AuditFilter& filter,
                                                   const model::PageParam& page) const {
  constexpr auto mask = model::detail::AllFields<Row>();
  static const std::string countHead = "SELECT count(*) FROM " + orm::Quote(M::Table());
  static const std::string selectHead = "SELECT " +
                                        model::detail::ColumnList(M::Columns(), mask, {}) +
                                        " FROM " + orm::Quote(M::Table());
  std::vector<orm::Value> params;
  std::string pattern;
  const std::string where = Where(filter, params, pattern);

  model::PageResult<entity::Audit> out;
  std::vector<orm::Cell> count(1);
  count[0].kind = orm::Cell::Kind::Int;
  std::int64_t total = 0;
  utils::Err err = model::detail::Read([&](orm::Conn& conn) {
    return conn.Query(countHead + where, params, count, [&] { total = count[0].i; });
  });
  if (err) return out;  // List absent: unreadable
  out.Total = total;
  // A present but empty list means nothing matched, unlike the absent list of a failed read.
  out.List.emplace();
  if (total == 0) return out;

  std::string sql = selectHead + where + " ORDER BY `id` DESC LIMIT ? OFFSET ?";
  // Added only after the count has run, as that statement has no placeholders for them. Page 3
  // with 20 rows per page skips 40.
  params.push_back(orm::Codec<std::int64_t>::ToValue(page.PageSize));
  params.push_back(orm::Codec<std::int64_t>::ToValue(page.PageSize * (page.PageNum - 1)));
  std::vector<Row> rows;
  std::vector<orm::Cell> cells = model::detail::CellsFor<Row>(mask);
  err = model::detail::Read([&](orm::Conn& conn) {
    rows.clear();
    return conn.Query(sql, params, cells, [&] {
      rows.emplace_back();
      model::detail::Fill(rows.back(), mask, cells);
    });
  });
  if (err) {
    // The list is absent again on failure, though Total keeps the count already read.
    out.List.reset();
  } else {
    out.List = std::move(rows);
  }
  return out;
}

}  // namespace persistence
