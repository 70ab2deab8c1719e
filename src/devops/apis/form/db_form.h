#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace form {

/// The body of a database save: Id 0 registers a new one. Nothing is required; an
/// empty Type reads "mysql", an empty Network "tcp". The password never reaches JSON,
/// so the operation log shows the rest of the form.
struct DbForm {
  static constexpr std::string_view kJsonHidden[] = {"Password"};

  std::uint64_t Id = 0;
  std::string Name;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string Database;
  std::string Type;
  std::string Network;
  std::string Remark;
};
BOOST_DESCRIBE_STRUCT(DbForm, (),
                      (Id, Name, Host, Port, Username, Password, Database, Type, Network, Remark))

}  // namespace form
