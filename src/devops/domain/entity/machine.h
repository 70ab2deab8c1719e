#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/model/model.h"

namespace entity {

/// A host the console reaches over SSH, one row of t_machine. Password holds the stored
/// form of the host's password (encrypted at rest, or as typed for rows written before)
/// and is never written to JSON.
struct Machine : model::Model {
  static constexpr std::string_view kJsonHidden[] = {"Password"};

  std::string Name;
  std::string Ip;
  std::string Username;
  std::string Password;
  std::int64_t Port = 0;
};
BOOST_DESCRIBE_STRUCT(Machine, (model::Model), (Name, Ip, Username, Password, Port))

}  // namespace entity
