/*
 * Serves the run history, batch runs over many hosts, and one live run over a WebSocket. The
 * ScriptRun handlers use the service given in their fields or look one up for each request.
 * StartBatch gathers what a batch needs into one BatchRequest and answers the id from Start;
 * GetBatch and CancelBatch take that id together with the viewer's identity. RunLive upgrades the
 * connection first, so its later failures travel as JSON messages on the socket, and its history
 * row is begun before the command opens and ended when the run is over.
 */
#include "devops/apis/script_run.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/biz/biz_error.h"
#include "base/ctx/token.h"
#include "base/ginx/ginx.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/json_writer.h"
#include "base/utils/template.h"
#include "base/web/websocket.h"
#include "devops/apis/form/script_batch_form.h"
#include "devops/apis/machine.h"
#include "devops/apis/machine_script.h"
#include "devops/apis/machine_terminal.h"
#include "devops/apis/path_id.h"
#include "devops/application/access_app.h"
#include "devops/infrastructure/machine/ws_run_session.h"

namespace apis {

namespace {

constexpr std::string_view kNoRun = "该执行记录不存在";
constexpr std::string_view kNoBatch = "该批量任务不存在";
constexpr std::string_view kNoScript = "该脚本不存在";
constexpr std::string_view kNotThisHost = "该脚本不属于该机器";

const application::ScriptRuns& RunsOf(const application::ScriptRuns* given) {
  const application::ScriptRuns* s = given ? given : application::ScriptRunService();
  if (s == nullptr) throw biz::NewBizErr("脚本执行记录不可用");
  return *s;
}

application::ScriptBatches& BatchesOf(application::ScriptBatches* given) {
  application::ScriptBatches* s = given ? given : application::ScriptBatchService();
  if (s == nullptr) throw biz::NewBizErr("批量执行不可用");
  return *s;
}

// The caller passes its own "not found" text, so a malformed id, 0 or a negative answers just like
// an id with no record.
std::uint64_t IdParam(const web::Context& g, std::string_view missing) {
  const std::optional<std::int64_t> id = ParsePathId(g.Param("id"));
  biz::IsTrue(id && *id > 0, missing);
  return static_cast<std::uint64_t>(*id);
}

// The filled script, or the engine's own message as the operator's answer.
std::string Fill(const std::string& script, const std::map<std::string, std::string>& params) {
  auto shell = utils::TemplateParse(script, params);
  // A business error here, unlike in RunMachineScript, so the person who supplied the parameters
  // sees the engine's message.
  if (!shell) throw biz::NewBizErr(shell.Failure().Text);
  return std::move(*shell);
}

application::BatchViewer ViewerOf(const ctx::ReqCtx& rc) {
  // Without an account the id keeps its default, and without a scope All is false.
  application::BatchViewer who;
  if (rc.LoginAccount) who.AccountId = rc.LoginAccount->Id;
  who.All = rc.Scope && rc.Scope->All;
  return who;
}

// ---- live run

struct ErrorMsg {
  std::string Type;
  std::string Message;
};
BOOST_DESCRIBE_STRUCT(ErrorMsg, (), (Type, Message))

// Tells the browser why, then drops the connection.
void Refuse(web::WebSocket& ws, const std::string& text) {
  web::RefuseWebSocket(ws, utils::json::ToJson(ErrorMsg{"error", text}));
}

}  // namespace

void ScriptRun::ScriptRuns(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  entity::ScriptRun condition;
  condition.MachineId = ginx::QueryId(g, "machineId");
  condition.ScriptId = ginx::QueryId(g, "scriptId");
  // Null means no host filter. Otherwise the pointer borrows the list inside rc.Scope, and a scope
  // with no hosts passes an empty list, not null.
  const std::vector<std::uint64_t>* only = rc.Scope && !rc.Scope->All ? &rc.Scope->Hosts : nullptr;
  rc.ResData = RunsOf(Runs).GetPageList(condition, ginx::GetPageParam(g), only);
}

void ScriptRun::ScriptRunDetail(ctx::ReqCtx& rc) const {
  const std::uint64_t id = IdParam(*rc.GinCtx, kNoRun);
  auto run = RunsOf(Runs).GetById(id);
  biz::NotNil(run, kNoRun);
  // The host is known only once the row is loaded. A refusal uses the same text as a missing run,
  // so the two look alike to the caller.
  application::RequireHost(rc, run->MachineId, kNoRun);
  rc.ResData = std::move(*run);
}

void ScriptRun::StartBatch(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  const std::uint64_t scriptId = GetMachineScriptId(g);
  form::ScriptBatchForm body;
  ginx::BindJsonAndValid(g, body);
  auto script = MachineScriptApp->GetById(scriptId, {"MachineId", "Name", "Script"});
  biz::NotNil(script, kNoScript);

  application::BatchRequest req;
  std::set<std::uint64_t> seen;
  for (std::uint64_t id : body.MachineIds) {
    // Drops 0 and repeats but keeps the order: [7, 0, 7, 3] becomes [7, 3]. The two checks below
    // therefore count distinct hosts.
    if (id > 0 && seen.insert(id).second) req.MachineIds.push_back(id);
  }
  biz::IsTrue(!req.MachineIds.empty(), "请选择机器");
  biz::IsTrue(req.MachineIds.size() <= kMaxBatchHosts, "机器数量不能超过1000");
  // Filled once for all hosts and before Start, so a broken template starts nothing. It also has
  // to precede the move out of *script below.
  req.Shell = Fill(script->Script, body.Params);
  for (std::uint64_t id : req.MachineIds) {
    if (rc.Scope && !rc.Scope->HasHost(id)) {
      // Shown and failed like a host that does not exist.
      req.Hidden.push_back(id);
      // The empty name keeps MachineNames aligned with MachineIds, index by index.
      req.MachineNames.emplace_back();
      continue;
    }
    auto host = MachineApp->GetById(id, {"Name"});
    req.MachineNames.push_back(host ? host->Name : std::string());
  }
  std::sort(req.Hidden.begin(), req.Hidden.end());
  std::int64_t concurrency = body.Concurrency > 0 ? body.Concurrency : kDefaultConcurrency;
  // 0 or a negative has become 10 by now, and 80 is cut to 50, so the cast to int cannot overflow.
  req.Concurrency = static_cast<int>(std::min(concurrency, kMaxConcurrency));
  req.ScriptId = scriptId;
  req.Script = std::move(*script);
  // The filled text travels in req.Shell, so the unfilled template is not carried along.
  req.Script.Script.clear();
  if (rc.LoginAccount) req.Account = *rc.LoginAccount;
  // Built while req still holds its contents, which are handed over by move to Start.
  rc.ReqParam = "[scriptId: " + std::to_string(scriptId) + ", name: " + req.Script.Name +
                ", machines: " + std::to_string(req.MachineIds.size()) + "]";
  const std::uint64_t id = BatchesOf(Batches).Start(std::move(req));
  rc.ResData = id;
}

void ScriptRun::GetBatch(ctx::ReqCtx& rc) const {
  const std::uint64_t id = IdParam(*rc.GinCtx, kNoBatch);
  auto batch = BatchesOf(Batches).Get(id, ViewerOf(rc));
  biz::NotNil(batch, kNoBatch);
  rc.ResData = std::move(*batch);
}

void ScriptRun::CancelBatch(ctx::ReqCtx& rc) const {
  const std::uint64_t id = IdParam(*rc.GinCtx, kNoBatch);
  rc.ReqParam = "[batchId: " + std::to_string(id) + "]";
  // A false from Cancel is answered as a batch that does not exist.
  biz::IsTrue(BatchesOf(Batches).Cancel(id, ViewerOf(rc)), kNoBatch);
}

void RunLive(const application::IMachine& machineApp, const application::IMachineScript& scriptApp,
             web::Context& g) {
  // The run's own I/O context: this thread runs it, so every operation on the stream
  // runs here, one at a time.
  boost::asio::io_context ioc(1);
  web::WebSocketUpgrade up = web::AcceptWebSocket(g, ioc);
  if (!up.Stream) return;
  web::WebSocket& ws = *up.Stream;

  application::ScriptRuns* runs = application::ScriptRunService();
  // Declared outside the try because Serve and its callback need the row and the run afterwards.
  std::optional<entity::ScriptRun> row;
  std::shared_ptr<machine::LiveRun> live;
  try {
    auto account = UpgradedAccount(g, perm::ScriptRun);
    if (!account) throw biz::NewBizErr("没有权限");
    const std::uint64_t machineId = GetMachineId(g);
    const std::uint64_t scriptId = GetMachineScriptId(g);
    auto script = scriptApp.GetById(scriptId, {"MachineId", "Name", "Script"});
    biz::NotNil(script, kNoScript);
    biz::IsTrue(
        script->MachineId == entity::kSharedScriptMachineId || script->MachineId == machineId,
        kNotThisHost);
    // Filling comes before GetCli, so a template error ends the attempt without asking for the
    // host's client.
    const std::string shell = Fill(script->Script, RunParams(g.QueryAll()));
    std::shared_ptr<machine::Cli> cli = machineApp.GetCli(machineId);
    // The row needs the host's details from cli, so a failure before this point leaves no history.
    if (runs) {
      entity::ScriptRun start = RunRowOf(*script, scriptId, cli->Machine(), account.get(), shell);
      start.Kind = std::string(entity::run_kind::kLive);
      row = runs->Begin(std::move(start));
    }
    global::Log->Info("执行机器脚本(实时) [machineId: " + std::to_string(machineId) +
                      ", scriptId: " + std::to_string(scriptId) + ", name: " + script->Name +
                      ", account: " + account->Username + "]");
    machine::LiveRunOptions options;
    options.KeptBytes = entity::kRunOutputKept;
    options.PingInterval = TerminalPingInterval();
    auto opened = machine::LiveRun::Open(*cli, shell, ws, options);
    if (!opened) {
      // A row begun for a run that never opened is still ended, with no exit status and no output.
      if (row) runs->End(*row, std::nullopt, {}, 0);
      throw biz::NewBizErr("执行命令失败：" + opened.Failure().Text);
    }
    live = std::move(*opened);
  } catch (const biz::BizError& e) {
    Refuse(ws, e.Error());
    return;
  } catch (const std::exception& e) {
    // The cause goes to the log, while the browser is told just "server error".
    global::Log->Error(std::string("live run failed: ") + e.what());
    Refuse(ws, "server error");
    return;
  }
  // The callback captures row and runs by reference, so it must not be called after this function
  // returns. row is set only when runs is not null, so testing row covers both.
  live->Serve(ioc, [&](const machine::LiveRunEnding& ending) {
    if (!row) return;
    // A cancelled run is stored without an exit status, whatever its report holds.
    const std::optional<int> status =
        ending.Cancelled ? std::nullopt : machine::ExitStatusOf(ending.Report);
    runs->End(*row, status, ending.Kept, ending.ProducedBytes);
  });
}

}  // namespace apis
