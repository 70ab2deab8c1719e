#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/orm/pool.h"
#include "base/utils/error.h"

namespace persistence {

/// One file of sql/migrations, built into the binaries: "0002_what.sql" takes a
/// database from version 1 to version 2.
struct Migration {
  std::string_view Name;
  std::string_view Sql;
};

/// Every migration, in file-name order (generated at build time).
const std::vector<Migration>& Migrations();

/// The schema version this build needs: the number of the last migration.
std::int64_t RequiredSchemaVersion();

/// The leading number of a migration's file name; -1 when it has none.
std::int64_t MigrationVersion(std::string_view name);

/// The statements of a migration's text: each ends with a ";" at the end of a line.
/// Comment lines ("--") are dropped; an unterminated last statement is kept.
std::vector<std::string> SplitStatements(std::string_view sql);

/// The version recorded in t_schema_version; 0 when the table does not exist yet.
utils::Result<std::int64_t> ReadSchemaVersion(orm::Pool& pool);

/// Applies every migration newer than the database, in order, each recorded in
/// t_schema_version as it completes; a line per applied file on out. Stops at the
/// first failure, naming the file and the statement's error.
utils::Err Migrate(orm::Pool& pool, std::FILE* out);

}  // namespace persistence
