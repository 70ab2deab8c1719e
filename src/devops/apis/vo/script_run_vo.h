#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/utils/datetime.h"

namespace vo {

/// One row of the run history list; endTime is null while the run lasts, exitStatus
/// when it was cancelled or lost.
struct ScriptRunVO {
  std::uint64_t Id = 0;
  std::string Kind;
  std::uint64_t BatchId = 0;
  std::uint64_t ScriptId = 0;
  std::string ScriptName;
  std::uint64_t MachineId = 0;
  std::string MachineName;
  std::uint64_t AccountId = 0;
  std::string AccountName;
  utils::OptDateTime StartTime;
  utils::OptDateTime EndTime;
  std::optional<std::int64_t> ExitStatus;
  std::int64_t OutputBytes = 0;
};
BOOST_DESCRIBE_STRUCT(ScriptRunVO, (),
                      (Id, Kind, BatchId, ScriptId, ScriptName, MachineId, MachineName, AccountId,
                       AccountName, StartTime, EndTime, ExitStatus, OutputBytes))

/// One run with the script text as it ran and the output kept.
struct ScriptRunDetailVO : ScriptRunVO {
  std::string Script;
  std::string Output;
};
BOOST_DESCRIBE_STRUCT(ScriptRunDetailVO, (ScriptRunVO), (Script, Output))

}  // namespace vo
