/*
 * Serves the script endpoints: a page of scripts, save, delete, and a run on one host that waits
 * for the output. Storage is left to MachineScriptApp, and a bad id or missing script is raised as
 * a business error. A run loads the script, fills its template from the query, takes the host's
 * client from MachineApp and executes, through the run history when that service exists. The id
 * parsing, RunParams and RunRowOf also serve the live run over a WebSocket.
 */
#include "devops/apis/machine_script.h"

#include <stdexcept>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/global/global.h"
#include "base/utils/sprintf.h"
#include "base/utils/struct_utils.h"
#include "base/utils/template.h"
#include "base/web/connection.h"
#include "devops/apis/form/machine_script_form.h"
#include "devops/apis/path_id.h"
#include "devops/application/access_app.h"
#include "devops/application/script_run_app.h"
#include "devops/domain/entity/audit.h"

namespace apis {
namespace {

constexpr std::string_view kBadScriptId = "scriptId错误";
constexpr std::string_view kNoScript = "该脚本不存在";
constexpr std::string_view kParamsKey = "params";

// The body names the script's host: the path's check does not cover it.
void RequireScriptHost(const ctx::ReqCtx& rc, std::uint64_t machineId) {
  // No scope, or one that covers everything, passes. A limited account is refused a shared script
  // and must otherwise hold the named host.
  if (!rc.Scope || rc.Scope->All) return;
  if (machineId == entity::kSharedScriptMachineId) throw application::noPermissionError;
  application::RequireHost(rc, machineId, "该机器不存在");
}

}  // namespace

std::uint64_t ParseMachineScriptId(std::string_view text) {
  const std::optional<std::int64_t> id = ParsePathId(text);
  // Text that does not parse, 0 and a negative such as "-3" all get the same error, so the cast
  // below never turns a negative into a huge id.
  biz::IsTrue(id && *id > 0, kBadScriptId);
  return static_cast<std::uint64_t>(*id);
}

// Kind is left for the caller to fill in, and a null account leaves the account fields at their
// defaults.
entity::ScriptRun RunRowOf(const entity::MachineScript& script, std::uint64_t scriptId,
                           const machine::Info& host, const model::LoginAccount* account,
                           std::string filled) {
  entity::ScriptRun row;
  row.ScriptId = scriptId;
  row.ScriptName = script.Name;
  row.MachineId = host.Id;
  row.MachineName = host.Name;
  if (account) {
    row.AccountId = account->Id;
    row.AccountName = account->Username;
  }
  row.Script = std::move(filled);
  return row;
}

std::uint64_t GetMachineScriptId(const web::Context& g) {
  return ParseMachineScriptId(g.Param("scriptId"));
}

std::map<std::string, std::string> RunParams(
    const std::vector<std::pair<std::string, std::string>>& query) {
  std::map<std::string, std::string> params;
  for (const auto& [key, value] : query) {
    const auto open = key.find('[');
    if (open == std::string::npos || std::string_view(key).substr(0, open) != kParamsKey) continue;
    // For params[a][b] the search stops at the first "]" after the bracket, giving the name a;
    // params[] has nothing in between and is skipped.
    const auto close = key.find(']', open + 1);
    if (close == std::string::npos || close == open + 1) continue;
    // emplace keeps the first value of a repeated key
    params.emplace(key.substr(open + 1, close - open - 1), value);
  }
  return params;
}

void MachineScript::MachineScripts(ctx::ReqCtx& rc) const {
  entity::MachineScript condition;
  condition.MachineId = GetMachineId(*rc.GinCtx);
  rc.ResData = MachineScriptApp->GetPageList(condition, ginx::GetPageParam(*rc.GinCtx));
}

void MachineScript::SaveMachineScript(ctx::ReqCtx& rc) const {
  form::MachineScriptForm scriptForm;
  ginx::BindJsonAndValid(*rc.GinCtx, scriptForm);
  // Set before the host checks, so a refused save still carries its form in the context.
  rc.ReqParam = scriptForm;
  entity::MachineScript script;
  biz::ErrIsNil(utils::Copy(&script, scriptForm), "字段拷贝失败");
  RequireScriptHost(rc, script.MachineId);
  if (script.Id != 0) {
    // An update must not move another team's script, nor one every host shares.
    if (auto stored = MachineScriptApp->GetById(script.Id, {"MachineId"})) {
      RequireScriptHost(rc, stored->MachineId);
    }
  }
  script.SetBaseInfo(rc.LoginAccount.get());
  MachineScriptApp->Save(script);
}

void MachineScript::DeleteMachineScript(ctx::ReqCtx& rc) const {
  const std::uint64_t scriptId = GetMachineScriptId(*rc.GinCtx);
  // Loaded before the delete because ReqParam records the name, description and text of the script
  // being removed.
  auto script = MachineScriptApp->GetById(scriptId);
  biz::NotNil(script, kNoScript);
  rc.ReqParam = utils::Sprintf("[scriptId: %d, name: %s, desc: %s, script: %s]", script->Id,
                               script->Name, script->Description, script->Script);
  MachineScriptApp->Delete(scriptId);
}

void MachineScript::RunMachineScript(ctx::ReqCtx& rc) const {
  const std::uint64_t scriptId = GetMachineScriptId(*rc.GinCtx);
  const std::uint64_t machineId = GetMachineId(*rc.GinCtx);
  auto script = MachineScriptApp->GetById(scriptId, {"MachineId", "Name", "Script"});
  biz::NotNil(script, kNoScript);
  // A script runs on its own host or, when stored under the shared id, on whichever host the path
  // names.
  biz::IsTrue(script->MachineId == entity::kSharedScriptMachineId || script->MachineId == machineId,
              "该脚本不属于该机器");

  // Filled before the host is reached, so a broken template never dials. Not a
  // business error: the pipeline answers "server error" and logs the engine's text.
  auto shell = utils::TemplateParse(script->Script, RunParams(rc.GinCtx->QueryAll()));
  if (!shell) throw std::runtime_error(shell.Failure().Text);
  std::shared_ptr<machine::Cli> cli = MachineApp->GetCli(machineId);

  machine::RunOptions options;
  // Without a positive configured limit, the default in RunOptions stands.
  if (global::Config && global::Config->Script.MaxOutputBytes > 0) {
    options.MaxOutputBytes = static_cast<size_t>(global::Config->Script.MaxOutputBytes);
  }
  // Nobody waits for the answer any more: hang the command up rather than let it run on.
  if (web::Connection* conn = rc.GinCtx->Conn()) {
    options.Abandoned = [conn] { return conn->PeerGone(); };
  }
  auto execute = [&]() -> utils::Result<machine::RunOutcome> {
    application::ScriptRuns* runs = application::ScriptRunService();
    // Without the history service the command runs directly, with no row and no audit reference.
    if (runs == nullptr) return cli->Execute(*shell, options);
    entity::ScriptRun row =
        RunRowOf(*script, scriptId, cli->Machine(), rc.LoginAccount.get(), *shell);
    row.Kind = std::string(entity::run_kind::kRun);
    std::uint64_t rowId = 0;
    auto outcome = runs->Record(row, *cli, *shell, options, &rowId);
    // rowId starts at 0, and the audit reference is set once Record has put an id there, whether
    // or not the run itself succeeded.
    if (rowId != 0) {
      rc.AuditRef = ctx::AuditRef{std::string(entity::audit_ref::kScriptRun),
                                  static_cast<std::int64_t>(rowId)};
    }
    return outcome;
  };
  auto outcome = execute();
  // Set before the outcome is checked, so a failed run is described too.
  rc.ReqParam =
      utils::Sprintf("[machineId: %d, scriptId: %d, name: %s]", machineId, scriptId, script->Name);
  // Must come before *outcome is used, which holds a value only on success.
  biz::ErrIsNilAppendErr(outcome.ErrOrNone(), "执行命令失败：%s");
  auto output = machine::RunAnswer(std::move(*outcome), options.MaxOutputBytes);
  biz::ErrIsNilAppendErr(output.ErrOrNone(), "执行命令失败：%s");
  rc.ResData = std::move(*output);
}

}  // namespace apis
