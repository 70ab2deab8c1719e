#include <fmt/format.h>

#include "base/global/global.h"
#include "base/starter/starter.h"
#include "base/web/server.h"

namespace starter {

void RunWebServer(const web::Router& web) {
  mlog::Logger& log = *global::Log;
  const config::Config& conf = *global::Config;
  const config::Server& server = *conf.Server;
  const std::string addr = server.GetPort();
  if (conf.App) {
    log.Info(fmt::format("{}- Listening and serving HTTP on {}", conf.App->GetAppInfo(), addr));
  } else {
    log.Info(fmt::format("Listening and serving HTTP on {}", addr));
  }
  web::ServerOptions options;
  options.Port = server.Port;
  options.MaxBodyBytes = server.MaxBodyBytes;
  options.HeaderTimeout = std::chrono::seconds(server.HeaderTimeout);
  // Serve returns only when it cannot listen.
  const std::string reason = web::Serve(web, options);
  log.Panic(fmt::format("监听端口失败: {} ({})", server.Port, reason));
}

}  // namespace starter
