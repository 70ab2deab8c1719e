#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace vo {

/// A registered database as its edit form shows it: everything but the password.
struct DbFormVO {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Type;
  std::string Host;
  int Port = 0;
  std::string Network;
  std::string Username;
  std::string Database;
  std::string Remark;
};
BOOST_DESCRIBE_STRUCT(DbFormVO, (),
                      (Id, Name, Type, Host, Port, Network, Username, Database, Remark))

}  // namespace vo
