/*
 * Serves the machine list, live status, terminal, host keys and credentials below /api/machines.
 * General handling and credential handling are separate objects, each pointing to its own
 * application service. Viewing status or a host key takes perm::HostRead; changing a machine and
 * anything to do with credentials takes perm::Admin.
 */
#include "devops/routers/machine_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/machine.h"
#include "devops/apis/machine_credential.h"
#include "devops/apis/machine_terminal.h"
#include "devops/apis/machine_top.h"
#include "devops/application/machine_app.h"
#include "devops/application/machine_credential_app.h"

namespace routers {

void InitMachineRouter(web::Group& router) {
  web::Group machines = router.Sub("/machines");
  auto api = std::make_shared<apis::Machine>();
  api->MachineApp = &application::Machine;
  api->MachineAdminApp = &application::MachineAdmin;

  machines.GET("", ctx::Route(&apis::Machine::Machines, api));
  machines.POST("", ctx::Route(&apis::Machine::SaveMachine, api).Need(perm::Admin));
  // Top is a free function, so a lambda adapts it. Capturing api by value keeps the object alive
  // for as long as the route exists.
  machines.GET("/:machineId/top", ctx::Route([api](ctx::ReqCtx& rc) {
                                    apis::Top(*api->MachineApp, rc);
                                  }).Need(perm::HostRead));
  // Bound directly to web::Context instead of through ctx::Route, so no permission or log text is
  // declared at this point; WsSSH gets the raw context.
  machines.GET("/:machineId/terminal",
               [api](web::Context& g) { apis::WsSSH(*api->MachineApp, g); });
  machines.GET("/:machineId/host-key",
               ctx::Route(&apis::Machine::HostKey, api).Need(perm::HostRead));
  // Same path as the read above, but resetting a pinned key needs Admin, where seeing it needs
  // only HostRead.
  machines.DELETE(
      "/:machineId/host-key",
      ctx::Route(&apis::Machine::ResetHostKey, api).Need(perm::Admin).Log("重置主机密钥"));
  machines.DELETE("/:machineId",
                  ctx::Route(&apis::Machine::DeleteMachine, api).Need(perm::Admin).Log("删除机器"));

  // All three credential routes require Admin, including the plain read; only the two POST routes
  // are logged.
  auto credential = std::make_shared<apis::MachineCredential>();
  credential->CredentialApp = &application::MachineCredential;
  machines.GET("/:machineId/credential",
               ctx::Route(&apis::MachineCredential::Credential, credential).Need(perm::Admin));
  machines.POST("/:machineId/keypair", ctx::Route(&apis::MachineCredential::KeyPair, credential)
                                           .Need(perm::Admin)
                                           .Log("生成机器密钥"));
  machines.POST("/:machineId/credential/test",
                ctx::Route(&apis::MachineCredential::TestCredential, credential)
                    .Need(perm::Admin)
                    .Log("测试机器凭据"));
}

}  // namespace routers
