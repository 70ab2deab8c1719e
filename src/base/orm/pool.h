#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/utils/error.h"

struct st_mysql;  // MYSQL of Connector/C

namespace orm {

/// Where and how to connect, parsed from "user:pass@tcp(host:port)/db?k=v&k=v".
struct Dsn {
  std::string User, Password, Host;
  unsigned Port = 3306;
  std::string Database;
  std::string Charset = "utf8mb4";
  bool ParseTime = false;
  std::string Loc = "UTC";  // "UTC" or "Local": the zone date-times are read in
  std::vector<std::string> UnknownKeys;  // reported once at start, otherwise ignored
};
/// Parses the connection string; the error text never holds the password.
utils::Result<Dsn> ParseDsn(const std::string& dsn);

/// One open connection to the server (owns the MYSQL handle).
class Conn {
 public:
  explicit Conn(st_mysql* raw) : raw_(raw) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  st_mysql* Raw() const { return raw_; }
  std::chrono::steady_clock::time_point Created = std::chrono::steady_clock::now();

 private:
  st_mysql* raw_;
};

/// A connection pool with Go-style limits: at most MaxOpen connections (0 or less: no
/// limit), at most MaxIdle kept idle (0 or less: none kept). Safe for concurrent use.
class Pool {
 public:
  class Lease;

  /// Connects once and pings, so a bad address, password or database fails here.
  static utils::Result<std::shared_ptr<Pool>> Open(const Dsn& dsn);

  void SetMaxIdleConns(std::int64_t n);
  void SetMaxOpenConns(std::int64_t n);
  const Dsn& Config() const { return dsn_; }

  /// A connection for one unit of work: an idle one (checked alive) or a new one.
  utils::Result<Lease> Acquire();

 private:
  // implementation-defined members
};

}  // namespace orm
