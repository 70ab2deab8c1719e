#pragma once

#include <string_view>

namespace db {

/// The table list of the connection's current database (162 bytes).
inline constexpr std::string_view kTableMetadataSql =
    "SELECT table_name tableName, engine, table_comment tableComment, \n\tcreate_time createTime "
    "from information_schema.tables\n\tWHERE table_schema = (SELECT database())";

/// The columns of one table of that database; the table name is the one parameter.
inline constexpr std::string_view kColumnMetadataSql =
    "SELECT column_name columnName, column_type columnType, column_comment columnComment, "
    "column_key columnKey, extra from information_schema.columns WHERE table_name = ? AND "
    "table_schema = (SELECT database()) order by ordinal_position";

/// Every column of that database, for the editor's hints: grouped by table, in column
/// order within each.
inline constexpr std::string_view kHintColumnsSql =
    "SELECT table_name tableName, column_name columnName, column_comment columnComment "
    "from information_schema.columns WHERE table_schema = (SELECT database()) "
    "order by table_name, ordinal_position";

}  // namespace db
