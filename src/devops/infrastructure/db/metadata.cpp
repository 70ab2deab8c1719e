#include "devops/infrastructure/db/metadata.h"

#include <string>

#include "devops/infrastructure/db/db.h"

namespace db {

std::optional<Rows> DbInstance::GetTableMetedatas() const {
  if (Type != "mysql") return std::nullopt;
  MapRows rows;
  // Failures are not reported: the caller shows no list.
  if (Query(kTableMetadataSql, rows)) return std::nullopt;
  return rows.Take();
}

std::optional<Rows> DbInstance::GetColumnMetadatas(std::string_view tableName) const {
  if (Type != "mysql") return std::nullopt;
  static const std::string sql(kColumnMetadataSql);
  const std::string_view params[] = {tableName};
  MapRows rows;
  if (QueryBound(sql, params, rows)) return std::nullopt;
  return rows.Take();
}

}  // namespace db
