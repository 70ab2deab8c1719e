#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

namespace form {

/// The body of saving a script: Id 0 creates one. Keys are the field names, matched
/// without regard to case; no field is required.
struct MachineScriptForm {
  static constexpr bool kJsonFieldNames = true;

  std::uint64_t Id = 0;
  std::string Name;
  std::uint64_t MachineId = 0;
  std::int64_t Type = 0;
  std::string Description;
  std::string Script;
};
BOOST_DESCRIBE_STRUCT(MachineScriptForm, (), (Id, Name, MachineId, Type, Description, Script))

}  // namespace form
