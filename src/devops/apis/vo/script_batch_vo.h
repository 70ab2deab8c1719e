#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/utils/datetime.h"

namespace vo {

/// One host of a batch: state "queued", "running", "ok", "failed" or "cancelled";
/// exitStatus once the command ended by itself; output as the run route would answer
/// it, or why the host could not run the script.
struct ScriptBatchHostVO {
  std::uint64_t MachineId = 0;
  std::string Name;
  std::string State;
  std::optional<std::int64_t> ExitStatus;
  std::string Output;
  utils::OptDateTime StartTime;
  utils::OptDateTime EndTime;
};
BOOST_DESCRIBE_STRUCT(ScriptBatchHostVO, (),
                      (MachineId, Name, State, ExitStatus, Output, StartTime, EndTime))

/// A batch: state "running", "done" or "cancelled", and its hosts in the order asked.
struct ScriptBatchVO {
  std::uint64_t Id = 0;
  std::uint64_t ScriptId = 0;
  std::string ScriptName;
  std::string State;
  std::int64_t Concurrency = 0;
  std::vector<ScriptBatchHostVO> Hosts;
};
BOOST_DESCRIBE_STRUCT(ScriptBatchVO, (), (Id, ScriptId, ScriptName, State, Concurrency, Hosts))

}  // namespace vo
