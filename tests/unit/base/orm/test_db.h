#pragma once

// The throwaway database of the test environment: DEVOPS_TEST_ENV names a JSON file
// with mysql_host, mysql_port, mysql_user, mysql_password and mysql_db. Tests that
// need it skip when the variable is not set.

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/orm/conn.h"
#include "base/orm/dsn.h"

namespace testdb {

inline std::optional<orm::Dsn> Dsn(const std::string& loc = "UTC") {
  const char* path = std::getenv("DEVOPS_TEST_ENV");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const boost::json::object env = boost::json::parse(text.str()).as_object();
  orm::Dsn dsn;
  dsn.Host = env.at("mysql_host").as_string().c_str();
  const auto& port = env.at("mysql_port");
  dsn.Port = port.is_string() ? static_cast<unsigned>(std::stoul(port.as_string().c_str()))
                              : static_cast<unsigned>(port.to_number<std::int64_t>());
  dsn.User = env.at("mysql_user").as_string().c_str();
  dsn.Password = env.at("mysql_password").as_string().c_str();
  dsn.Database = env.at("mysql_db").as_string().c_str();
  dsn.Loc = loc;
  dsn.ParseTime = true;
  return dsn;
}

/// A connection of its own, for setting up tables and checking what was stored.
inline std::unique_ptr<orm::Conn> Admin(const orm::Dsn& dsn) {
  auto c = orm::Conn::Connect(dsn);
  if (!c) throw std::runtime_error("test database: " + c.Failure().Text);
  return std::move(*c);
}

inline void Exec(orm::Conn& c, const std::string& sql) {
  if (auto err = c.Simple(sql.c_str())) throw std::runtime_error(sql + ": " + err->Text);
}

/// The first column of the first row as text ("NULL" for NULL).
inline std::string Scalar(orm::Conn& c, const std::string& sql) {
  std::vector<orm::Cell> cells(1);
  cells[0].kind = orm::Cell::Kind::Text;
  std::string out = "<no row>";
  if (auto err = c.Query(sql, {}, cells, [&] { out = cells[0].null ? "NULL" : cells[0].text; })) {
    throw std::runtime_error(sql + ": " + err->Text);
  }
  return out;
}

}  // namespace testdb

#define REQUIRE_TEST_DB(dsnVar, ...)                              \
  auto dsnVar##Opt = testdb::Dsn(__VA_ARGS__);                    \
  if (!dsnVar##Opt) GTEST_SKIP() << "DEVOPS_TEST_ENV is not set"; \
  const orm::Dsn dsnVar = *dsnVar##Opt
