/*
 * Builds one script run handler object, points it at the two application objects it works through,
 * and hands it to every route by shared pointer, so it lives as long as the routes do.
 */
#include "devops/routers/script_run_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/script_run.h"

namespace routers {

void InitScriptRunRouter(web::Group& router) {
  auto api = std::make_shared<apis::ScriptRun>();
  api->MachineScriptApp = &application::MachineScript;
  api->MachineApp = &application::Machine;

  using S = apis::ScriptRun;
  web::Group runs = router.Sub("/script-runs");
  runs.GET("", ctx::Route(&S::ScriptRuns, api).Need(perm::HostRead));
  runs.GET("/:id", ctx::Route(&S::ScriptRunDetail, api).Need(perm::HostRead));

  web::Group scripts = router.Sub("/scripts");
  scripts.POST("/:scriptId/batch",
               ctx::Route(&S::StartBatch, api).Need(perm::ScriptRun).Log("批量执行脚本"));

  web::Group batches = router.Sub("/script-batches");
  batches.GET("/:id", ctx::Route(&S::GetBatch, api));
  batches.POST("/:id/cancel", ctx::Route(&S::CancelBatch, api).Log("取消批量执行"));

  web::Group machines = router.Sub("/machines");
  // Registered as a plain handler instead of a ctx::Route, so RunLive gets the raw web context.
  machines.GET("/:machineId/scripts/:scriptId/run-live", [api](web::Context& g) {
    apis::RunLive(*api->MachineApp, *api->MachineScriptApp, g);
  });
}

}  // namespace routers
