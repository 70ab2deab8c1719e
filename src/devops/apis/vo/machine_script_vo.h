#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace vo {

/// One row of the script list; a NULL column is written as null.
struct MachineScriptVO {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Script;
  std::optional<std::int64_t> Type;
  std::optional<std::string> Description;
  std::optional<std::uint64_t> MachineId;
};
BOOST_DESCRIBE_STRUCT(MachineScriptVO, (), (Id, Name, Script, Type, Description, MachineId))

}  // namespace vo
