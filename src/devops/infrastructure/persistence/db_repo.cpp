/*
 * Keeps the records of managed databases. Reads and creation forward to the generic model
 * functions, while Update and DeleteWithSql build their own statements: the first to leave some
 * columns alone, the second to remove dependent rows along with the record.
 */
#include "devops/infrastructure/persistence/db_repo.h"

#include <string>
#include <string_view>
#include <vector>

#include "devops/domain/entity/db_sql.h"
#include "devops/infrastructure/persistence/sealed_count.h"

namespace persistence {
namespace {

using Meta = orm::Meta<entity::Db>;

// What an edit leaves as it was: the row's identity and who created it.
bool KeptOnUpdate(std::string_view field) {
  return field == "Id" || field == "CreateTime" || field == "CreatorId" || field == "Creator";
}

}  // namespace

const dbRepo DbDao;

model::PageResult<entity::Db> dbRepo::GetDbList(const entity::Db& condition,
                                                const model::PageParam& page,
                                                std::initializer_list<model::OrderTerm> orderBy,
                                                const std::vector<std::uint64_t>* onlyIds) const {
  // The listed columns leave out the password, so it is not loaded for lists.
  return model::GetPageOf(
      page, condition,
      {"Id", "Name", "Host", "Port", "Type", "Database", "CreateTime", "Creator", "CreatorId"},
      orderBy, {"id", onlyIds});
}

utils::Err dbRepo::GetDb(entity::Db& condition,
                         std::initializer_list<std::string_view> cols) const {
  return model::GetBy(condition, cols);
}

std::optional<entity::Db> dbRepo::GetById(std::uint64_t id,
                                          std::initializer_list<std::string_view> cols) const {
  entity::Db record;
  // Any error becomes an empty result, so callers cannot tell a missing row from a failed read.
  if (model::GetById(record, id, cols)) return std::nullopt;
  return record;
}

utils::Result<std::vector<entity::Db>> dbRepo::ListDbs(
    std::initializer_list<std::string_view> cols) const {
  return model::GetAll(entity::Db{}, cols);
}

utils::Err dbRepo::Create(entity::Db& db) const {
  return model::Insert(db);
}

// Writes every field but the kept ones, including those that are empty in db, so callers must pass
// a complete record. An empty Password is the exception: the stored one stays, and so it cannot be
// cleared this way.
utils::Err dbRepo::Update(const entity::Db& db) const {
  if (db.Id == 0) return utils::Error{"update refused: the database has no id"};
  const auto& names = Meta::FieldNames();
  std::vector<orm::Value> params;
  std::string set;
  orm::ForEachField(db, [&](std::size_t k, const auto& field) {
    // This return leaves the lambda for one field only. Column and value are skipped together,
    // which keeps placeholders and params aligned.
    if (KeptOnUpdate(names[k]) || (names[k] == "Password" && db.Password.empty())) return;
    if (!set.empty()) set += ',';
    set += orm::Quote(Meta::Columns()[k]) + " = ?";
    params.push_back(orm::CodecOf<decltype(field)>::ToValue(field));
  });
  // The id comes last because its placeholder stands in the WHERE clause, after the SET list.
  params.push_back(orm::Codec<std::uint64_t>::ToValue(db.Id));
  const std::string sql = "UPDATE " + orm::Quote(Meta::Table()) + " SET " + set + " WHERE `id` = ?";
  return model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    auto r = conn.Exec(sql, params);
    return r ? utils::Err{} : utils::Err{r.Failure()};
  });
}

utils::Err dbRepo::DeleteWithSql(std::uint64_t id) const {
  // Saved SQL and grants go before the database they refer to. Each statement has a single
  // placeholder for the same id, so one params list serves all three, and the first failure ends
  // the sequence.
  const std::vector<std::string> statements{
      "DELETE FROM " + orm::Quote(orm::Meta<entity::DbSql>::Table()) + " WHERE `db_id` = ?",
      "DELETE FROM `t_grant` WHERE `kind` = 'db' AND `target_id` = ?",
      "DELETE FROM " + orm::Quote(Meta::Table()) + " WHERE `id` = ?",
  };
  std::vector<orm::Value> params{orm::Codec<std::uint64_t>::ToValue(id)};
  return model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    for (const auto& sql : statements) {
      if (auto done = conn.Exec(sql, params); !done) return done.Failure();
    }
    return {};
  });
}

utils::Result<std::int64_t> dbRepo::CountSealedElsewhere(std::string_view fingerprint) const {
  // The qualification is needed: inside this class the bare name would find this member instead of
  // the namespace function.
  return persistence::CountSealedElsewhere(Meta::Table(), {"password"}, fingerprint);
}

}  // namespace persistence
