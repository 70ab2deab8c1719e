/*
 * Turns the loaded server configuration into the finished router. The mode is checked first, then
 * routes go in by layers: operational endpoints, static mappings, the optional cross-origin
 * handler and last the /api group, to which each feature adds its own routes. The order matters,
 * because the cross-origin handler is meant for what follows it. Configuration mistakes end the
 * process here, before anything is served.
 */
#include "devops/initialize/router.h"

#include <fmt/format.h>

#include "base/global/global.h"
#include "base/middleware/cors.h"
#include "devops/routers/account_admin_router.h"
#include "devops/routers/account_router.h"
#include "devops/routers/audit_router.h"
#include "devops/routers/db_router.h"
#include "devops/routers/machine_file_router.h"
#include "devops/routers/machine_router.h"
#include "devops/routers/machine_script_router.h"
#include "devops/routers/ops_router.h"
#include "devops/routers/script_run_router.h"
#include "devops/routers/terminal_session_router.h"

namespace initialize {
namespace {

// 8 << 20 is 8 * 1048576 = 8388608 bytes, that is 8 MiB.
constexpr std::int64_t kMultipartMemory = 8 << 20;

// Shared by the directory and single-file mappings below, which both report a refused path by
// returning false.
void RefuseStaticPath(mlog::Logger& log, const std::string& relativePath) {
  log.Panic(fmt::format("静态文件路径不能包含 ':' 或 '*': {}", relativePath));
}

}  // namespace

std::unique_ptr<web::Router> InitRouter() {
  mlog::Logger& log = *global::Log;
  if (!global::Config || !global::Config->Server) log.Panic("未找到服务配置信息");
  const config::Server& server = *global::Config->Server;

  const std::string& mode = server.Model;
  // An empty mode is accepted and counts as debug further down; the comparison is exact, so
  // "Debug" is refused.
  if (mode != "debug" && mode != "" && mode != "release" && mode != "test") {
    log.Panic(fmt::format("未知的运行模式: {} (可选 debug、release、test)", mode));
  }

  auto router = std::make_unique<web::Router>();
  router->SetDebug(mode == "debug" || mode.empty());
  router->SetMultipartMemory(kMultipartMemory);

  // InitOpsRouter reads global::Config->Server and global::Db without checking them. The first is
  // verified above; the database pool must have been opened by the caller.
  routers::InitOpsRouter(*router);
  for (const config::Static& s : server.Static) {
    if (!router->Static(s.RelativePath, s.Root)) RefuseStaticPath(log, s.RelativePath);
  }
  for (const config::StaticFile& f : server.StaticFile) {
    if (!router->StaticFile(f.RelativePath, f.Filepath)) RefuseStaticPath(log, f.RelativePath);
  }

  // Installed after the static routes, so it covers the API and unmatched paths only.
  if (server.Cors) router->Use(middleware::Cors());

  web::Group api = router->Sub("/api");
  routers::InitAccountRouter(api);
  routers::InitAccountAdminRouter(api);
  routers::InitDbRouter(api);
  routers::InitMachineRouter(api);
  routers::InitMachineScriptRouter(api);
  routers::InitMachineFileRouter(api);
  routers::InitTerminalSessionRouter(api);
  routers::InitScriptRunRouter(api);
  routers::InitAuditRouter(api);
  return router;
}

}  // namespace initialize
