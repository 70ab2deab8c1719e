#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utils/datetime.h"

namespace entity {

/// Kinds of record an audit entry may name in RefKind.
namespace audit_ref {
inline constexpr std::string_view kTerminalSession = "terminal";  // t_terminal_session
inline constexpr std::string_view kScriptRun = "script_run";
}  // namespace audit_ref

/// One entry of the audit trail (t_audit): who did what, from where, on which route,
/// with which parameters (secrets left out, at most 4 KiB) and with what outcome (the
/// envelope's code and message). RefKind/RefId name a record the request produced,
/// absent when none.
struct Audit {
  std::uint64_t Id = 0;
  utils::OptDateTime Time;
  std::uint64_t AccountId = 0;
  std::string AccountName;
  std::string ClientAddress;
  std::string Method;
  std::string Route;
  std::string Path;
  std::uint64_t MachineId = 0;
  std::string Description;
  std::string Params;
  std::int64_t Code = 0;
  std::string Message;
  std::int64_t ElapsedMs = 0;
  std::optional<std::string> RefKind;
  std::optional<std::int64_t> RefId;
};
BOOST_DESCRIBE_STRUCT(Audit, (),
                      (Id, Time, AccountId, AccountName, ClientAddress, Method, Route, Path,
                       MachineId, Description, Params, Code, Message, ElapsedMs, RefKind, RefId))

}  // namespace entity
