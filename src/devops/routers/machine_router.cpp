#include "devops/routers/machine_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/machine.h"
#include "devops/apis/machine_terminal.h"
#include "devops/apis/machine_top.h"
#include "devops/application/machine_app.h"

namespace routers {

void InitMachineRouter(web::Group& router) {
  web::Group machines = router.Sub("/machines");
  auto api = std::make_shared<apis::Machine>();
  api->MachineApp = &application::Machine;
  api->MachineAdminApp = &application::MachineAdmin;

  machines.GET("", ctx::Route(&apis::Machine::Machines, api));
  machines.POST("", ctx::Route(&apis::Machine::SaveMachine, api));
  machines.GET("/:machineId/top",
               ctx::Route([api](ctx::ReqCtx& rc) { apis::Top(*api->MachineApp, rc); }));
  machines.GET("/:machineId/terminal",
               [api](web::Context& g) { apis::WsSSH(*api->MachineApp, g); });
  machines.GET("/:machineId/host-key", ctx::Route(&apis::Machine::HostKey, api));
  machines.DELETE("/:machineId/host-key",
                  ctx::Route(&apis::Machine::ResetHostKey, api).Log("重置主机密钥"));
  machines.DELETE("/:machineId", ctx::Route(&apis::Machine::DeleteMachine, api).Log("删除机器"));
}

}  // namespace routers
