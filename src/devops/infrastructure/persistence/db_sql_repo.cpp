/*
 * Looks up one saved SQL row by database, owner and type, and stores a row by insert or update.
 */
#include "devops/infrastructure/persistence/db_sql_repo.h"

#include "base/model/generic.h"

namespace persistence {

std::optional<entity::DbSql> dbSqlRepo::Find(std::uint64_t dbId, std::uint64_t ownerId,
                                             int type) const {
  entity::DbSql row;
  row.DbId = dbId;
  row.CreatorId = ownerId;
  row.Type = type;
  // A failed read gives nullopt just as no match does.
  if (model::GetBy(row)) return std::nullopt;
  return row;
}

utils::Err dbSqlRepo::Save(entity::DbSql& row) const {
  // Id 0 means not stored yet.
  return row.Id != 0 ? model::UpdateById(row) : model::Insert(row);
}

const dbSqlRepo DbSqlDao;

}  // namespace persistence
