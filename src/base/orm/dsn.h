#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/utils/error.h"

namespace orm {

class Conn;

/// Where and how to connect, parsed from "user:pass@tcp(host:port)/db?k=v&k=v".
struct Dsn {
  std::string User, Password, Host;
  unsigned Port = 3306;
  std::string Database;
  std::string Charset = "utf8mb4";
  bool ParseTime = false;
  std::string Loc = "UTC";               // "UTC" or "Local": the zone date-times are read in
  std::vector<std::string> UnknownKeys;  // reported once at start, otherwise ignored
  // Seconds one network read or write may wait on the server (0: no bound).
  unsigned ReadTimeout = 0, WriteTimeout = 0;
  // Seconds a connect may take.
  unsigned ConnectTimeout = 10;

  // Options never set from a connection string; for databases other than the system's.
  std::string UnixSocket;   // connect over this socket file instead of TCP
  std::string InitCommand;  // run on every new connection (MYSQL_INIT_COMMAND)
  // Set up every session: after connecting and after each Conn::Reset. A failure
  // fails the connection.
  std::function<utils::Err(Conn&)> Session;
  bool SetTimeZone = true;    // set the session time zone from Loc
  bool ErrorNumbers = false;  // server errors read "Error %d: %s"
};

/// Parses the connection string; the error text never holds the password.
utils::Result<Dsn> ParseDsn(const std::string& dsn);

}  // namespace orm
