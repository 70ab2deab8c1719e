#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/model/model.h"

namespace entity {

/// A file root of a host, one row of t_machine_file: operators touch files of the host
/// with id MachineId only at Path or below it. Type is the client's own, never read here.
struct MachineFile : model::Model {
  std::string Name;
  std::uint64_t MachineId = 0;
  std::int64_t Type = 0;
  std::string Path;
};
BOOST_DESCRIBE_STRUCT(MachineFile, (model::Model), (Name, MachineId, Type, Path))

/// One row of the file root list as read; each column absent when it is NULL.
struct MachineFileListRow {
  std::optional<std::int64_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Path;
  std::optional<std::int64_t> Type;
  std::optional<std::uint64_t> MachineId;
};
BOOST_DESCRIBE_STRUCT(MachineFileListRow, (), (Id, Name, Path, Type, MachineId))

}  // namespace entity
