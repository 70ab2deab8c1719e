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
#include "devops/domain/entity/machine.h"
#include "devops/domain/entity/terminal_session.h"
#include "devops/domain/repository/terminal_session.h"

namespace machine {
struct CastHeader;
class Recorder;
class RecordWriter;
}  // namespace machine

namespace application {

/// Who opens a terminal, and from where.
struct TerminalOpener {
  std::uint64_t AccountId = 0;
  std::string AccountName;
  std::string ClientAddress;
};

/// The terminal sessions: their rows, their recordings and the sweep of old ones.
/// Thread-safe; made once at start.
class TerminalSessions {
 public:
  TerminalSessions(const config::Terminal& settings, const std::string& dataDir,
                   const repository::TerminalSession& repo);
  ~TerminalSessions();
  TerminalSessions(const TerminalSessions&) = delete;
  TerminalSessions& operator=(const TerminalSessions&) = delete;

  /// Where recordings are written.
  const std::string& Dir() const { return dir_; }

  /// Writes the row of a terminal being opened on host; none when it cannot be
  /// written (the cause logged at error level: the terminal still opens).
  std::optional<entity::TerminalSession> Begin(const entity::Machine& host,
                                               const TerminalOpener& opener) const;

  /// Starts the recording of the row's terminal; null when recording is off, or when it
  /// fails (then logged at error level and marked on the row).
  std::shared_ptr<machine::Recorder> StartRecording(entity::TerminalSession& row,
                                                    const machine::CastHeader& header);

  /// Ends the row: how the terminal ended and what its recording (if any) came to.
  void End(entity::TerminalSession& row, std::string_view reason, std::optional<int> exitStatus,
           machine::Recorder* recorder) const;

  /// Marks rows that an earlier run left open as ended by its shutdown. Call before
  /// the first terminal opens.
  void CloseLeftOpen() const;

  /// Removes the rows and recordings older than the retention (and recordings no row
  /// names that are as old); the number of files removed.
  int Sweep(const utils::DateTime& now) const;

  /// Sweeps now, on the caller's thread, then starts the thread that sweeps once a day
  /// until destruction.
  void StartSweeper();

  /// One page of rows, newest first, filtered by the non-zero MachineId and AccountId.
  /// With onlyHosts, the sessions of those hosts only.
  model::PageResult<entity::TerminalSession> GetPageList(
      const entity::TerminalSession& condition, const model::PageParam& page,
      const std::vector<std::uint64_t>* onlyHosts = nullptr) const;
  std::optional<entity::TerminalSession> GetById(std::uint64_t id) const;

  /// The recording's path, none when the row names none (or a name that is no plain
  /// file name of ours).
  std::optional<std::string> RecordingPath(const entity::TerminalSession& row) const;

 private:
  void SweepAndReport() const;
  const config::Terminal settings_;
  const std::string dir_;
  const repository::TerminalSession& repo_;
  const std::unique_ptr<machine::RecordWriter> writer_;

  // Last, so that it stops before the members its job uses go.
  utils::PeriodicTask sweeper_;
};

/// The service's instance: made by InitTerminalSessions, null before.
TerminalSessions* TerminalSessionService();

/// Makes the instance from the configuration, closes rows an earlier run left open and
/// starts the daily sweep.
void InitTerminalSessions(const config::Config& conf);

}  // namespace application
