#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/utils/datetime.h"

namespace vo {

/// One row of the host list; a NULL column is JSON null. There is no password.
struct MachineVO {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Username;
  std::optional<std::string> Ip;
  std::optional<std::int64_t> Port;
  utils::OptDateTime CreateTime;
  std::optional<std::string> Creator;
  std::optional<std::int64_t> CreatorId;
};
BOOST_DESCRIBE_STRUCT(MachineVO, (), (Id, Name, Username, Ip, Port, CreateTime, Creator, CreatorId))

}  // namespace vo
