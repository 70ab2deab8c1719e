#pragma once

#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/model/model.h"

namespace entity {

/// A registered database, one row of t_db. Password is the login password in its
/// sealed stored form (plain text in rows entered by hand) and is never written to JSON.
struct Db : model::Model {
  static constexpr std::string_view kJsonHidden[] = {"Password"};

  std::string Name;
  std::string Type;  // the client to open it with; only "mysql" exists
  std::string Host;
  int Port = 0;
  std::string Network;  // transport: empty or "tcp" for TCP, "unix" for a socket at Host
  std::string Username;
  std::string Password;
  std::string Database;
  std::string Remark;  // the operator's note
};
BOOST_DESCRIBE_STRUCT(Db, (model::Model),
                      (Name, Type, Host, Port, Network, Username, Password, Database, Remark))

}  // namespace entity
