#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/utils/datetime.h"

namespace vo {

/// One row of the database list: never the user name, password or transport.
struct SelectDataDbVO {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Host;
  std::optional<int> Port;
  std::optional<std::string> Type;
  std::optional<std::string> Database;
  std::optional<utils::DateTime> CreateTime;
  std::optional<std::string> Creator;
  std::optional<std::int64_t> CreatorId;
};
BOOST_DESCRIBE_STRUCT(SelectDataDbVO, (),
                      (Id, Name, Host, Port, Type, Database, CreateTime, Creator, CreatorId))

}  // namespace vo
