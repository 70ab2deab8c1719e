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

}  // namespace db
