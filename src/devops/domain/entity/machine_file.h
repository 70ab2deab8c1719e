#pragma once

#include <boost/describe.hpp>
#include <cstdint>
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

}  // namespace entity
