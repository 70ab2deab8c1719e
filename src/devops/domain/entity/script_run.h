#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utils/datetime.h"

namespace entity {

/// How a run was started, as stored in kind.
namespace run_kind {
inline constexpr std::string_view kRun = "run";      // the plain run route
inline constexpr std::string_view kLive = "live";    // the live run over a WebSocket
inline constexpr std::string_view kBatch = "batch";  // one host of a batch
}  // namespace run_kind

/// What the history list shows of one script run on one host: all but the script and
/// its output. OutputBytes is what the command produced in all. Names are copied as they
/// were, so the row still reads right after a rename or removal. EndTime is null while
/// the run lasts; ExitStatus stays null when the run was cancelled or lost.
struct ScriptRunHead {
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
BOOST_DESCRIBE_STRUCT(ScriptRunHead, (),
                      (Id, Kind, BatchId, ScriptId, ScriptName, MachineId, MachineName, AccountId,
                       AccountName, StartTime, EndTime, ExitStatus, OutputBytes))

/// One script run on one host, a row of t_script_run. Script is the text as it ran
/// (after filling); Output is its head (at most kRunOutputKept bytes).
struct ScriptRun : ScriptRunHead {
  std::string Script;
  std::string Output;
};
BOOST_DESCRIBE_STRUCT(ScriptRun, (ScriptRunHead), (Script, Output))

/// The most output a history row keeps.
inline constexpr std::size_t kRunOutputKept = std::size_t{1} << 20;

}  // namespace entity
