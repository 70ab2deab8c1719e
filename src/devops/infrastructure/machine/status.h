#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utils/datetime.h"
#include "base/utils/error.h"
#include "devops/infrastructure/machine/cli.h"
#include "devops/infrastructure/machine/shell.h"

namespace entity {

/// A CPU, memory and load sample of a host; not stored.
struct MachineMonitor {
  std::uint64_t Id = 0;
  std::uint64_t MachineId = 0;
  float CpuRate = 0;
  float MemRate = 0;
  std::string SysLoad;
  utils::DateTime CreateTime;
};
BOOST_DESCRIBE_STRUCT(MachineMonitor, (), (Id, MachineId, CpuRate, MemRate, SysLoad, CreateTime))

}  // namespace entity

namespace machine {

/// The header of a host's top; every memory figure in KiB.
struct Top {
  std::string Time;
  std::string Up;
  std::int64_t NowUsers = 0;
  float OneMinLoadavg = 0;
  float FiveMinLoadavg = 0;
  float FifteenMinLoadavg = 0;
  std::int64_t TotalTask = 0;
  std::int64_t RunningTask = 0;
  std::int64_t SleepingTask = 0;
  std::int64_t StoppedTask = 0;
  std::int64_t ZombieTask = 0;
  float CpuUs = 0;
  float CpuSy = 0;
  float CpuNi = 0;
  float CpuId = 0;
  float CpuWa = 0;
  float CpuHi = 0;
  float CpuSi = 0;
  float CpuSt = 0;
  std::int64_t TotalMem = 0;
  std::int64_t FreeMem = 0;
  std::int64_t UsedMem = 0;
  std::int64_t CacheMem = 0;
  std::int64_t TotalSwap = 0;
  std::int64_t FreeSwap = 0;
  std::int64_t UsedSwap = 0;
  std::int64_t AvailMem = 0;
};
BOOST_DESCRIBE_STRUCT(Top, (),
                      (Time, Up, NowUsers, OneMinLoadavg, FiveMinLoadavg, FifteenMinLoadavg,
                       TotalTask, RunningTask, SleepingTask, StoppedTask, ZombieTask, CpuUs, CpuSy,
                       CpuNi, CpuId, CpuWa, CpuHi, CpuSi, CpuSt, TotalMem, FreeMem, UsedMem,
                       CacheMem, TotalSwap, FreeSwap, UsedSwap, AvailMem))

/// The release text of a host.
struct SystemVersion {
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(SystemVersion, (), (Version))

/// Reads the five header lines of top (as "top -b -n 1 | head -5" prints them) into a
/// Top. The memory lines may be in KiB, MiB, GiB, TiB, PiB or EiB, with fractions;
/// their figures are reported in KiB, rounded. A header that does not have the five
/// lines, a known unit, an up time and three load averages fails with the cause as its
/// text (Kind Failed: a server error); a figure that does not decode fails with Kind
/// Invalid and the operator's text "解析top出错", the decoder's message logged and kept as
/// its Cause.
utils::Result<Top> ParseTop(std::string_view output);

/// Runs top on the host and reads its header (see ParseTop); a failed run fails with
/// Kind Failed and its error's text.
utils::Result<Top> GetTop(Cli& cli);

/// Reads the first line of the monitor script's output into a sample of machineId,
/// stamped now; none, the decoder's message logged, when it does not fit or decode.
std::optional<entity::MachineMonitor> ParseMonitorInfo(std::string_view output,
                                                       std::uint64_t machineId);

/// Runs the script "monitor" on the host and reads its output (see ParseMonitorInfo);
/// none when the run fails. Fails only when the script file cannot be read.
utils::Result<std::optional<entity::MachineMonitor>> GetMonitorInfo(Cli& cli);

/// The host's /etc/redhat-release, line break included; a failed run fails the call.
utils::Result<SystemVersion> GetSystemVersion(Cli& cli);

/// The output of the script "system_info". A failed run fails with Kind Failed and its
/// error's text; an unreadable script as getShellContent does.
utils::Result<std::string> GetSystemInfo(Cli& cli);

/// The output of the script "sys_info", failing as GetSystemInfo does. The name does
/// not enter the command.
utils::Result<std::string> GetProcessByName(Cli& cli, std::string_view name);

}  // namespace machine
