#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/config.h"
#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/datetime.h"
#include "base/utils/periodic_task.h"
#include "devops/domain/entity/script_run.h"
#include "devops/domain/repository/script_run.h"

namespace machine {
class Cli;
struct RunOptions;
struct RunOutcome;
}  // namespace machine

namespace application {

/// The script run history: a row per run and the daily sweep of old rows. Thread-safe;
/// made once at start.
class ScriptRuns {
 public:
  ScriptRuns(const config::Script& settings, const repository::ScriptRun& repo);
  ~ScriptRuns();
  ScriptRuns(const ScriptRuns&) = delete;
  ScriptRuns& operator=(const ScriptRuns&) = delete;

  /// Writes the row of a run about to start (its start time set here); none when it
  /// cannot be written (the cause logged at error level: the run still goes ahead).
  std::optional<entity::ScriptRun> Begin(entity::ScriptRun row) const;

  /// Ends the row: the exit status (none when cancelled or lost), the head of the output
  /// (at most entity::kRunOutputKept bytes, cut on a character boundary) and the number
  /// of bytes produced.
  void End(entity::ScriptRun& row, std::optional<int> exitStatus, std::string_view output,
           std::size_t producedBytes) const;

  /// Runs shell on cli under the row (Begin, then End with what came of it): the outcome,
  /// or the error when the command could not be started. The row's id goes to *rowId
  /// when given and the row was written.
  utils::Result<machine::RunOutcome> Record(const entity::ScriptRun& row, machine::Cli& cli,
                                            const std::string& shell,
                                            const machine::RunOptions& options,
                                            std::uint64_t* rowId = nullptr) const;

  /// Ends the rows an earlier run of the service left open (at their start time, exit
  /// status null). Call before the first run starts.
  void CloseLeftOpen() const;

  /// Removes the rows that started more than the retention ago; how many went.
  std::int64_t Sweep(const utils::DateTime& now) const;

  /// Sweeps now, on the caller's thread, then starts the thread that sweeps once a day
  /// until destruction.
  void StartSweeper();

  /// One page of rows, newest first, filtered by the non-zero MachineId and ScriptId and,
  /// when onlyHosts is given, to the runs on those hosts.
  model::PageResult<entity::ScriptRunHead> GetPageList(
      const entity::ScriptRun& condition, const model::PageParam& page,
      const std::vector<std::uint64_t>* onlyHosts = nullptr) const;
  std::optional<entity::ScriptRun> GetById(std::uint64_t id) const;

 private:
  void SweepAndReport() const;
  const config::Script settings_;
  const repository::ScriptRun& repo_;

  // Last, so that it stops before the members its job uses go.
  utils::PeriodicTask sweeper_;
};

/// The head of a run's output that its row keeps: at most max bytes, never ending inside
/// a UTF-8 sequence.
std::string_view KeptOutput(std::string_view output, std::size_t max = entity::kRunOutputKept);

/// The service's instance: made by InitScriptRuns, null before.
ScriptRuns* ScriptRunService();

/// Makes the instance from the configuration, ends rows an earlier run left open and
/// starts the daily sweep.
void InitScriptRuns(const config::Config& conf);

}  // namespace application
