#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/utils/datetime.h"

namespace vo {

/// One row of the terminal session list; endTime and endReason are null while the
/// session lasts, exitStatus is set only when the shell exited.
struct TerminalSessionVO {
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
  std::int64_t RecordingBytes = 0;
};
BOOST_DESCRIBE_STRUCT(TerminalSessionVO, (),
                      (Id, MachineId, MachineName, MachineAddress, AccountId, AccountName,
                       ClientAddress, StartTime, EndTime, EndReason, ExitStatus, OutputBytes,
                       RecordingBytes))

}  // namespace vo
