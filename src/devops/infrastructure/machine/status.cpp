#include "devops/infrastructure/machine/status.h"

#include <charconv>
#include <limits>
#include <map>
#include <vector>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/parse.h"
#include "base/utils/str_utils.h"
#include "base/utils/struct_utils.h"

namespace machine {
namespace {

constexpr std::string_view kTopCmd = "top -b -n 1 | head -5";
constexpr std::string_view kTopDecodeFailed = "解析top出错";

// The header with each line's trailing spaces removed, which newer procps pads with;
// the unit of the memory lines is read as a value of its own.
constexpr std::string_view kTopTemplate =
    "top - {upAndUsers},  load average: {loadavg}\n"
    "Tasks:{totalTask} total,{runningTask} running,{sleepingTask} sleeping,{stoppedTask} "
    "stopped,{zombieTask} zombie\n"
    "%Cpu(s):{cpuUs} us,{cpuSy} sy,{cpuNi} ni,{cpuId} id,{cpuWa} wa,{cpuHi} hi,{cpuSi} "
    "si,{cpuSt} st\n"
    "{memUnit} Mem :{totalMem} total,{freeMem} free,{usedMem} used,{cacheMem} buff/cache\n"
    "{swapUnit} Swap:{totalSwap} total,{freeSwap} free,{usedSwap} used. {availMem} avail Mem\n";

constexpr std::string_view kMonitorTemplate =
    "cpuRate:{cpuRate}%,memRate:{memRate}%,sysLoad:{sysLoad}\n";

// The memory figures of each line, by the key of that line's unit.
struct MemLine {
  std::string_view unitKey;
  std::string_view keys[4];
};
constexpr MemLine kMemLines[] = {
    {"memUnit", {"totalMem", "freeMem", "usedMem", "cacheMem"}},
    {"swapUnit", {"totalSwap", "freeSwap", "usedSwap", "availMem"}},
};

using TextMap = std::map<std::string, std::string>;

// The host's output or run failed in a way the operator cannot act on.
utils::Error serverError(std::string cause) {
  return utils::Error{std::move(cause)};
}

// A figure of the header that does not decode; the cause is logged here, where it is known.
utils::Error decodeFailed(std::string cause) {
  global::Log->Error(std::string(kTopDecodeFailed) + ": " + cause);
  return utils::Error{std::string(kTopDecodeFailed), utils::ErrorKind::Invalid, std::move(cause)};
}

std::string stripLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at <= text.size()) {
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    const size_t last = line.find_last_not_of(' ');
    out += line.substr(0, last == std::string_view::npos ? 0 : last + 1);
    if (nl == std::string_view::npos) break;
    out += '\n';
    at = nl + 1;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  pieces.push_back(s);
  return pieces;
}

// A decimal integer with an optional sign; 0 when the text is not one.
std::int64_t atoiOrZero(std::string_view s) {
  return utils::ParseSignedInt<std::int64_t>(s).value_or(0);
}

float floatOrZero(std::string_view s) {
  auto v = utils::detail::parseFloat(s, 32);
  return v ? static_cast<float>(*v) : 0.0f;
}

// KiB per unit of top's memory scaling.
std::optional<std::int64_t> unitFactor(std::string_view unit) {
  constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  std::int64_t factor = 1;
  for (auto u : kUnits) {
    if (u == unit) return factor;
    factor *= 1024;
  }
  return std::nullopt;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

enum class Scaled { Done, NotDecimal, TooLarge };

// A plain decimal figure ("24102.2") times factor, rounded half up to whole KiB.
Scaled scaleToKib(std::string_view text, std::int64_t factor, std::int64_t& kib) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (whole.empty() || !allDigits(whole) || !allDigits(frac) ||
      (dot != std::string_view::npos && frac.empty())) {
    return Scaled::NotDecimal;
  }
  // 19 whole digits times 2^50 and 18 fraction digits times 2^50 both fit 128 bits.
  const size_t firstDigit = whole.find_first_not_of('0');
  const std::string_view significant =
      firstDigit == std::string_view::npos ? "" : whole.substr(firstDigit);
  if (significant.size() > 19) return Scaled::TooLarge;
  const std::string_view fracUsed = frac.substr(0, 18);

  unsigned __int128 w = 0;
  for (char c : significant) w = w * 10 + static_cast<unsigned>(c - '0');
  unsigned __int128 f = 0;
  unsigned __int128 scale = 1;
  for (char c : fracUsed) {
    f = f * 10 + static_cast<unsigned>(c - '0');
    scale *= 10;
  }
  const auto fac = static_cast<unsigned __int128>(factor);
  const unsigned __int128 total = w * fac + (2 * f * fac + scale) / (2 * scale);
  if (total > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return Scaled::TooLarge;
  }
  kib = static_cast<std::int64_t>(total);
  return Scaled::Done;
}

// Rewrites the memory figures of m in whole KiB. A figure that is not a plain decimal is
// left for the decoder to refuse; the failures here are the header's shape.
utils::Err memoryInKib(TextMap& m) {
  for (const auto& line : kMemLines) {
    const std::string& unit = m[std::string(line.unitKey)];
    const auto factor = unitFactor(unit);
    if (!factor) return serverError("top header: unknown memory unit \"" + unit + "\"");
    for (auto key : line.keys) {
      std::string& value = m[std::string(key)];
      std::int64_t kib = 0;
      switch (scaleToKib(value, *factor, kib)) {
        case Scaled::Done:
          value = std::to_string(kib);
          break;
        case Scaled::NotDecimal:
          break;
        case Scaled::TooLarge:
          return decodeFailed(std::string(key) + " " + value + " " + unit +
                              " does not fit 64 bits in KiB");
      }
    }
  }
  return {};
}

// Time, Up and NowUsers from "10:38:52 up 12 days, 19:10,  1 user".
utils::Err readUpAndUsers(std::string_view upAndUsers, Top& top) {
  const auto atUp = split(upAndUsers, "up");
  if (atUp.size() < 2) {
    return serverError("top header: no up time in \"" + std::string(upAndUsers) + "\"");
  }
  top.Time = utils::StrTrim(atUp[0]);
  const auto pieces = split(atUp[1], ",");
  std::string_view users;
  if (pieces.size() >= 3) {
    top.Up = utils::StrTrim(pieces[0]) + std::string(pieces[1]);
    users = pieces[2];
  } else if (pieces.size() == 2) {
    // Up for less than a day: no day count before the clock or minutes.
    top.Up = utils::StrTrim(pieces[0]);
    users = pieces[1];
  } else {
    return serverError("top header: no user count in \"" + std::string(upAndUsers) + "\"");
  }
  const std::string trimmed = utils::StrTrim(users);
  top.NowUsers = atoiOrZero(std::string_view(trimmed).substr(0, trimmed.find(' ')));
  return {};
}

utils::Err readLoadavg(std::string_view loadavg, Top& top) {
  const auto pieces = split(loadavg, ",");
  if (pieces.size() < 3) {
    return serverError("top header: fewer than three load averages in \"" + std::string(loadavg) +
                       "\"");
  }
  top.OneMinLoadavg = floatOrZero(pieces[0]);
  top.FiveMinLoadavg = floatOrZero(utils::StrTrim(pieces[1]));
  top.FifteenMinLoadavg = floatOrZero(utils::StrTrim(pieces[2]));
  return {};
}

}  // namespace

utils::Result<Top> ParseTop(std::string_view output) {
  TextMap m;
  if (auto err = utils::ReverStrTemplate(kTopTemplate, stripLineEnds(output), m)) {
    return serverError("top header does not fit: " + err->Text);
  }
  Top top;
  if (auto err = readUpAndUsers(m["upAndUsers"], top)) return *err;
  if (auto err = readLoadavg(m["loadavg"], top)) return *err;
  if (auto err = memoryInKib(m)) return *err;
  if (auto err = utils::Map2Struct(m, top)) return decodeFailed(err->Text);
  return top;
}

utils::Result<Top> GetTop(Cli& cli) {
  auto out = cli.Run(std::string(kTopCmd));
  if (!out) return serverError(out.Failure().Text);
  return ParseTop(*out);
}

std::optional<entity::MachineMonitor> ParseMonitorInfo(std::string_view output,
                                                       std::uint64_t machineId) {
  TextMap m;
  entity::MachineMonitor monitor;
  utils::Err err = utils::ReverStrTemplate(kMonitorTemplate, output, m);
  if (!err) err = utils::Map2Struct(m, monitor);
  if (err) {
    global::Log->Error("解析machine monitor: " + err->Text);
    return std::nullopt;
  }
  monitor.MachineId = machineId;
  monitor.CreateTime = utils::DateTime::Now(true);
  return monitor;
}

utils::Result<std::optional<entity::MachineMonitor>> GetMonitorInfo(Cli& cli) {
  auto script = getShellContent("monitor");
  if (!script) return script.Failure();
  auto out = cli.Run(*script);
  if (!out) return std::optional<entity::MachineMonitor>();
  return ParseMonitorInfo(*out, cli.Machine().Id);
}

utils::Result<SystemVersion> GetSystemVersion(Cli& cli) {
  auto out = cli.Run("cat /etc/redhat-release");
  if (!out) return serverError(out.Failure().Text);
  return SystemVersion{std::move(*out)};
}

namespace {

utils::Result<std::string> runScript(Cli& cli, const std::string& name) {
  auto script = getShellContent(name);
  if (!script) return script.Failure();
  auto out = cli.Run(*script);
  if (!out) return serverError(out.Failure().Text);
  return std::move(*out);
}

}  // namespace

utils::Result<std::string> GetSystemInfo(Cli& cli) {
  return runScript(cli, "system_info");
}

utils::Result<std::string> GetProcessByName(Cli& cli, std::string_view /*name*/) {
  return runScript(cli, "sys_info");
}

}  // namespace machine
