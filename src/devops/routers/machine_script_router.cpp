/*
 * Connects the scripts of a machine to /api/machines/:machineId/scripts. Listing, managing and
 * running each have a permission of their own, so an account can be allowed to run scripts without
 * being able to edit them.
 */
#include "devops/routers/machine_script_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/machine_script.h"
#include "devops/application/machine_app.h"
#include "devops/application/machine_script_app.h"

namespace routers {

void InitMachineScriptRouter(web::Group& router) {
  web::Group machines = router.Sub("/machines");
  auto api = std::make_shared<apis::MachineScript>();
  // The handler needs both services: the scripts and the machines they belong to.
  api->MachineScriptApp = &application::MachineScript;
  api->MachineApp = &application::Machine;

  using S = apis::MachineScript;
  machines.GET("/:machineId/scripts", ctx::Route(&S::MachineScripts, api).Need(perm::ScriptRead));
  machines.POST("/:machineId/scripts",
                ctx::Route(&S::SaveMachineScript, api).Need(perm::ScriptManage).Log("保存脚本"));
  machines.DELETE(
      "/:machineId/scripts/:scriptId",
      ctx::Route(&S::DeleteMachineScript, api).Need(perm::ScriptManage).Log("删除脚本"));
  // Running is a GET on the script's own path, so the run carries its script id in the URL.
  machines.GET("/:machineId/scripts/:scriptId/run",
               ctx::Route(&S::RunMachineScript, api).Need(perm::ScriptRun).Log("执行机器脚本"));
}

}  // namespace routers
