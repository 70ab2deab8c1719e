#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/utils/datetime.h"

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

/// Details of one entry: Mode as `ls -l` shows it ("-rw-r--r--"), owner ids, last change.
struct MachineFileStat {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  std::string Mode;
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
  utils::DateTime Mtime;
};
BOOST_DESCRIBE_STRUCT(MachineFileStat, (), (Name, Path, Size, Mode, Uid, Gid, Mtime))

}  // namespace vo
