#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "base/model/model.h"

namespace entity {

/// The machine id of a script shared by all hosts; no host record needs to carry it.
inline constexpr std::uint64_t kSharedScriptMachineId = 9999999;

/// A stored shell script of one host, or shared by all (t_machine_script). Script is a
/// parameter template (utils::TemplateParse); Type is the client's own, never read here.
struct MachineScript : model::Model {
  std::string Name;
  std::uint64_t MachineId = 0;
  std::int64_t Type = 0;
  std::string Description;
  std::string Script;
};
BOOST_DESCRIBE_STRUCT(MachineScript, (model::Model), (Name, MachineId, Type, Description, Script))

}  // namespace entity
