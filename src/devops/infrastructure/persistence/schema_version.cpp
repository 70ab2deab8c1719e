/*
 * Brings a database up to the built-in schema by comparing the version recorded there with the
 * number that starts each migration's name. VersionOn supplies the recorded version both to the
 * plain read and to Migrate, which cuts each newer file into statements and runs them over one
 * connection. The version row follows a file's statements, so a later run resumes after the last
 * recorded file. The list is used as given, so its order must be ascending.
 */
#include "devops/infrastructure/persistence/schema_version.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/utils/parse.h"

namespace persistence {
namespace {

// NULL or no row gives 0, so MAX over an empty version table reads as version 0.
utils::Result<std::int64_t> Scalar(orm::Conn& conn, const std::string& sql) {
  std::array<orm::Cell, 1> cells{};
  std::int64_t value = 0;
  if (utils::Err err = conn.Query(sql, {}, cells, [&] { value = cells[0].null ? 0 : cells[0].i; }))
    return *err;
  return value;
}

utils::Result<std::int64_t> VersionOn(orm::Conn& conn) {
  // The catalogue is asked first because selecting from a missing table would be an error on a new
  // database.
  auto exists = Scalar(conn,
                       "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                       "DATABASE() AND TABLE_NAME = 't_schema_version'");
  if (!exists) return exists;
  if (*exists == 0) return std::int64_t{0};
  return Scalar(conn, "SELECT MAX(`version`) FROM `t_schema_version`");
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// "0002_what.sql" stops being digits at index 4, leaving "0002", which gives 2. The -1 of an
// unnumbered name is below any recorded version, so Migrate passes over it.
std::int64_t MigrationVersion(std::string_view name) {
  // The number the file name starts with.
  const std::string_view digits = name.substr(0, name.find_first_not_of("0123456789"));
  return utils::ParseInt<std::int64_t>(digits).value_or(-1);
}

std::int64_t RequiredSchemaVersion() {
  const auto& all = Migrations();
  return all.empty() ? 0 : MigrationVersion(all.back().Name);
}

// With lines "A", "B;", "-- x" and "C" the result is "A\nB" and "C". Only a semicolon that ends a
// line splits, so "A; B;" on one line stays a single statement, "A; B".
std::vector<std::string> SplitStatements(std::string_view sql) {
  std::vector<std::string> out;
  std::string current;
  while (!sql.empty()) {
    auto nl = sql.find('\n');
    std::string_view line = sql.substr(0, nl);
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop forever.
    sql.remove_prefix(nl == std::string_view::npos ? sql.size() : nl + 1);
    std::string_view t = Trimmed(line);
    if (t.empty() || t.starts_with("--")) continue;
    if (!current.empty()) current += '\n';
    current.append(line);
    if (t.back() == ';') {
      current.erase(current.find_last_of(';'));
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!Trimmed(current).empty()) out.push_back(std::move(current));
  return out;
}

utils::Result<std::int64_t> ReadSchemaVersion(orm::Pool& pool) {
  std::int64_t version = 0;
  utils::Err err = pool.Run([&](orm::Conn& conn) -> utils::Err {
    auto v = VersionOn(conn);
    if (!v) return v.Failure();
    version = *v;
    return {};
  });
  if (err) return *err;
  return version;
}

utils::Err Migrate(orm::Pool& pool, std::FILE* out) {
  // One lease covers the whole run, because a transaction belongs to its connection.
  auto lease = pool.Acquire();
  if (!lease) return lease.Failure();
  orm::Conn& conn = **lease;
  auto current = VersionOn(conn);
  if (!current) return current.Failure();
  std::int64_t applied = 0;
  for (const Migration& m : Migrations()) {
    const std::int64_t version = MigrationVersion(m.Name);
    if (version <= *current) continue;
    // DDL commits by itself in MariaDB; the transaction still keeps a migration of
    // plain row changes whole.
    if (utils::Err err = conn.Simple("START TRANSACTION")) return err;
    for (const std::string& statement : SplitStatements(m.Sql)) {
      if (utils::Err err = conn.Simple(statement.c_str())) {
        // The rollback's own result is ignored so that the statement's error is the one returned.
        conn.Simple("ROLLBACK");
        return utils::Error{fmt::format("{}: {}", m.Name, err->Text)};
      }
    }
    const std::string record =
        fmt::format("INSERT INTO `t_schema_version` (`version`) VALUES ({})", version);
    if (utils::Err err = conn.Simple(record.c_str())) {
      conn.Simple("ROLLBACK");
      return utils::Error{fmt::format("{}: {}", m.Name, err->Text)};
    }
    if (utils::Err err = conn.Simple("COMMIT")) return err;
    fmt::print(out, "applied {}\n", m.Name);
    *current = version;
    ++applied;
  }
  if (applied == 0)
    fmt::print(out, "schema at version {}: nothing to apply\n", *current);
  else
    fmt::print(out, "schema at version {}\n", *current);
  return {};
}

}  // namespace persistence
