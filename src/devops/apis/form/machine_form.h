#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace form {

/// The body of a host save. Nothing is required: a missing key leaves its field empty.
struct MachineForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Ip;
  std::string Username;
  std::string Password;
  std::int64_t Port = 0;
};
BOOST_DESCRIBE_STRUCT(MachineForm, (), (Id, Name, Ip, Username, Password, Port))

}  // namespace form
