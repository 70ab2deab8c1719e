/*
 * Reads the table and column lists of a MySQL database from information_schema, for listing and
 * for the editor. Each read collects its rows in a MapRows, and a failed statement leaves the
 * caller without a list instead of with an error. The hints build on the table list and attach the
 * columns to it by table name.
 */
#include "devops/infrastructure/db/metadata.h"

#include <string>
#include <utility>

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
  // QueryBound takes a std::string, so the view is copied into one on the first call and reused.
  static const std::string sql(kColumnMetadataSql);
  const std::string_view params[] = {tableName};
  MapRows rows;
  if (QueryBound(sql, params, rows)) return std::nullopt;
  return rows.Take();
}

EditorHints DbInstance::GetEditorHints() const {
  EditorHints hints;
  auto tables = GetTableMetedatas();
  if (!tables) return hints;
  for (const Row& table : *tables) {
    const auto name = table.find("tableName");
    hints.try_emplace(name == table.end() ? std::string() : name->second);
  }
  // One query for all columns; when it fails the tables are listed without columns.
  MapRows columns;
  if (Query(kHintColumnsSql, columns)) return hints;
  for (const Row& column : columns.Take()) {
    const auto field = [&](const char* key) {
      const auto it = column.find(key);
      return it == column.end() ? std::string() : it->second;
    };
    auto table = hints.find(field("tableName"));
    // A table created between the two queries has columns but no entry here, and is left out.
    if (table == hints.end()) continue;
    const std::string comment = field("columnComment");
    table->second.push_back(comment.empty() ? field("columnName")
                                            : field("columnName") + " [" + comment + "]");
  }
  return hints;
}

}  // namespace db
