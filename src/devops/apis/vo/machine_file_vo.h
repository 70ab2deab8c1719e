#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace vo {

/// One row of the file root list; a NULL column is JSON null.
struct MachineFileVO {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Path;
  std::optional<std::int64_t> Type;
  std::optional<std::uint64_t> MachineId;
};
BOOST_DESCRIBE_STRUCT(MachineFileVO, (), (Id, Name, Path, Type, MachineId))

/// One directory entry: Path is the listed directory followed by Name; Type is "d" for
/// a directory and "-" for anything else, symbolic links included.
struct MachineFileInfo {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(MachineFileInfo, (), (Name, Path, Size, Type))

}  // namespace vo
