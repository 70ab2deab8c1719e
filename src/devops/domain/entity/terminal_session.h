#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utils/datetime.h"

namespace entity {

/// Why a terminal session ended, as stored in end_reason.
namespace end_reason {
inline constexpr std::string_view kBrowser = "browser";    // the browser closed it
inline constexpr std::string_view kExit = "exit";          // the shell exited (ExitStatus)
inline constexpr std::string_view kLost = "lost";          // the browser or host went away
inline constexpr std::string_view kShutdown = "shutdown";  // the service stopped under it
inline constexpr std::string_view kError = "error";        // the shell could not be had
}  // namespace end_reason

/// One terminal opened in the console (t_terminal_session): who opened it on which host,
/// how it ended and where its recording lies. Host and account are copied as they were,
/// so the row still reads right after either is renamed or removed. RecordingFile is
/// relative to the record directory, empty when nothing was recorded; RecordingError
/// holds why recording failed or stopped short, empty when it did not; both are the
/// service's own and never written to JSON. EndTime and EndReason are null while the
/// session lasts; ExitStatus is set only when the shell exited.
struct TerminalSession {
  static constexpr std::string_view kJsonHidden[] = {"RecordingFile", "RecordingError"};

  std::uint64_t Id = 0;
  std::uint64_t MachineId = 0;
  std::string MachineName;
  std::string MachineAddress;
  std::uint64_t AccountId = 0;
  std::string AccountName;
  std::string ClientAddress;
  utils::OptDateTime StartTime;
  utils::OptDateTime EndTime;
  std::optional<std::string> EndReason;
  std::optional<std::int64_t> ExitStatus;
  std::int64_t OutputBytes = 0;
  std::string RecordingFile;
  std::int64_t RecordingBytes = 0;
  std::string RecordingError;
};
BOOST_DESCRIBE_STRUCT(TerminalSession, (),
                      (Id, MachineId, MachineName, MachineAddress, AccountId, AccountName,
                       ClientAddress, StartTime, EndTime, EndReason, ExitStatus, OutputBytes,
                       RecordingFile, RecordingBytes, RecordingError))

}  // namespace entity
