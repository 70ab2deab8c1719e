#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/req_ctx.h"
#include "devops/apis/machine.h"
#include "devops/application/machine_app.h"
#include "devops/application/machine_script_app.h"
#include "devops/domain/entity/script_run.h"
#include "devops/infrastructure/machine/cli.h"

namespace apis {

/// The script id of a path with :scriptId, a decimal integer; raises BizError
/// "scriptId错误" when it is not greater than 0 (a text that is not a number counts as 0).
std::uint64_t GetMachineScriptId(const web::Context& g);

/// The same for a parameter's text.
std::uint64_t ParseMachineScriptId(std::string_view text);

/// The run parameters of a query: each key params[name] gives name (the text between
/// the first "[" and the next "]", the text before it exactly "params") its first
/// value. Empty names and other keys are ignored.
std::map<std::string, std::string> RunParams(
    const std::vector<std::pair<std::string, std::string>>& query);

/// The start of a history row for a run of script (with that id) on host by account
/// (may be null), the script text as filled.
entity::ScriptRun RunRowOf(const entity::MachineScript& script, std::uint64_t scriptId,
                           const machine::Info& host, const model::LoginAccount* account,
                           std::string filled);

/// The script endpoints.
struct MachineScript {
  const application::IMachineScript* MachineScriptApp = nullptr;
  const application::IMachine* MachineApp = nullptr;

  /// GET /machines/:machineId/scripts: a page of the scripts of exactly that machine
  /// id (the shared ones under the shared id only), newest first.
  void MachineScripts(ctx::ReqCtx& rc) const;

  /// POST /machines/:machineId/scripts: inserts or updates from the body; answers null.
  /// The path's machine id is not read: the form names the host.
  void SaveMachineScript(ctx::ReqCtx& rc) const;

  /// DELETE /machines/:machineId/scripts/:scriptId: "该脚本不存在" when there is none.
  void DeleteMachineScript(ctx::ReqCtx& rc) const;

  /// GET /machines/:machineId/scripts/:scriptId/run: fills the script with the query's
  /// params[name] values, runs it on the host and answers its output. A template that
  /// cannot be filled fails as a server error and nothing is sent to the host; a failed
  /// run answers "执行命令失败：" and its cause, never the output.
  void RunMachineScript(ctx::ReqCtx& rc) const;
};

}  // namespace apis
