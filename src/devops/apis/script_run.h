#pragma once

#include <cstdint>

#include "base/ctx/req_ctx.h"
#include "base/web/context.h"
#include "devops/application/machine_app.h"
#include "devops/application/machine_script_app.h"
#include "devops/application/script_batch_app.h"
#include "devops/application/script_run_app.h"

namespace apis {

/// Hosts a batch may name at most.
inline constexpr std::size_t kMaxBatchHosts = 1000;
/// Hosts of a batch run at once: the default and the most.
inline constexpr std::int64_t kDefaultConcurrency = 10;
inline constexpr std::int64_t kMaxConcurrency = 50;

/// The run history and batch endpoints.
struct ScriptRun {
  const application::IMachineScript* MachineScriptApp = nullptr;
  const application::IMachine* MachineApp = nullptr;
  /// Null: the service's instances, looked up per request.
  const application::ScriptRuns* Runs = nullptr;
  application::ScriptBatches* Batches = nullptr;

  /// GET /script-runs?machineId=&scriptId=&pageNum=&pageSize=: a page of runs, newest
  /// first, filtered by host and script when given.
  void ScriptRuns(ctx::ReqCtx& rc) const;

  /// GET /script-runs/:id: one run with the script as it ran and its output;
  /// "该执行记录不存在" when there is none.
  void ScriptRunDetail(ctx::ReqCtx& rc) const;

  /// POST /scripts/:scriptId/batch {machineIds, params, concurrency}: starts a batch and
  /// answers its id. "该脚本不存在"; "请选择机器" for no host, "机器数量不能超过1000";
  /// a template that cannot be filled answers the engine's message. Concurrency 0 or
  /// absent is 10; more than 50 is 50.
  void StartBatch(ctx::ReqCtx& rc) const;

  /// GET /script-batches/:id: the batch and each host's state; "该批量任务不存在".
  void GetBatch(ctx::ReqCtx& rc) const;

  /// POST /script-batches/:id/cancel: cancels the batch; "该批量任务不存在".
  void CancelBatch(ctx::ReqCtx& rc) const;
};

/// GET /machines/:machineId/scripts/:scriptId/run-live?params[name]=...: upgrades to a
/// WebSocket first, then checks the token as the terminal does, fills the script and
/// runs it live (machine::LiveRun), writing its history row. A failure before the run
/// starts is sent as one {"type":"error","message":...} message, then the connection is
/// dropped: "没有权限", "machineId错误", "scriptId错误", "该脚本不存在",
/// "该脚本不属于该机器", the template engine's message, "获取客户端错误", "执行命令失败：…".
/// Holds the calling thread for the run's whole life; runs outside the request pipeline.
void RunLive(const application::IMachine& machineApp, const application::IMachineScript& scriptApp,
             web::Context& g);

}  // namespace apis
