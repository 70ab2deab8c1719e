#pragma once

#include <string>
#include <vector>

#include "base/utils/error.h"

namespace orm {

/// Where and how to connect, parsed from "user:pass@tcp(host:port)/db?k=v&k=v".
struct Dsn {
  std::string User, Password, Host;
  unsigned Port = 3306;
  std::string Database;
  std::string Charset = "utf8mb4";
  bool ParseTime = false;
  std::string Loc = "UTC";               // "UTC" or "Local": the zone date-times are read in
  std::vector<std::string> UnknownKeys;  // reported once at start, otherwise ignored
};

/// Parses the connection string; the error text never holds the password.
utils::Result<Dsn> ParseDsn(const std::string& dsn);

}  // namespace orm
