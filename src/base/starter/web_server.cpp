#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/ctx/req_ctx.h"
#include "base/ctx/token.h"
#include "base/global/global.h"
#include "base/starter/starter.h"
#include "base/starter/stop_signal.h"
#include "base/web/server.h"

namespace starter {
namespace {

// Every connection holds a descriptor: the soft limit goes up to the hard one, as far
// as the system lets a process raise its own.
void RaiseOpenFileLimit(mlog::Logger& log) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log.Warn(fmt::format("读取文件描述符上限失败: {}", std::strerror(errno)));
    return;
  }
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
    } else {
      log.Warn(fmt::format("提高文件描述符上限失败: {}", std::strerror(errno)));
    }
  }
  if (lim.rlim_cur == RLIM_INFINITY) {
    log.Info("文件描述符上限: unlimited");
  } else {
    log.Info(fmt::format("文件描述符上限: {}", static_cast<unsigned long long>(lim.rlim_cur)));
  }
}

// The spill directory below the data directory, readable by the service only.
std::string MakeTempDir(mlog::Logger& log, const std::string& dataDir) {
  std::string dir = (std::filesystem::path(dataDir) / "tmp").string();
  for (const std::string& d : {dataDir, dir}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      log.Panic(fmt::format("创建目录失败: {}: {}", d, std::strerror(errno)));
    }
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    log.Panic(fmt::format("设置目录权限失败: {}: {}", dir, std::strerror(errno)));
  }
  return dir;
}

// Decided from the head: a body for a route that needs a token is not read without a
// valid one, and the public routes (or no route at all) get a small limit. The check is
// the permission check itself, made once: the pipeline later answers from its outcome.
web::BodyPlan PlanBody(const web::Router& router, std::int64_t publicLimit, web::Context& c) {
  std::vector<std::pair<std::string, std::string>> params;
  const web::Handler* handler = router.Find(c.Method(), c.Path(), &params);
  const ctx::Route* route = handler != nullptr ? handler->target<ctx::Route>() : nullptr;
  web::BodyPlan plan;
  if (route == nullptr || !route->NeedsToken()) {
    plan.Limit = publicLimit;
    return plan;
  }
  // The account check reads the route's ids, so it sees the head as the route will.
  c.SetParams(std::move(params));
  const ctx::HeadCheck& head = ctx::CheckHead(c, *route);
  if (head.Err.HasValue()) plan.Refuse = true;
  // A token that reaches only the enrolment routes proves no more than a login does.
  if (head.LoginAccount && head.LoginAccount->EnrolOnly) plan.Limit = publicLimit;
  return plan;
}

// A host that does not answer its disconnect must not hold the exit: past the bound the
// process ends without waiting for the rest.
void Release(mlog::Logger& log, const std::function<void()>& release) {
  constexpr auto kReleaseBound = std::chrono::seconds(5);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([release, done] {
    release();
    done->set_value();
  }).detach();
  if (finished.wait_for(kReleaseBound) != std::future_status::ready) {
    log.Warn("关闭SSH连接和数据库连接池超时");
  }
}

// Each step is logged, so an operator can tell where a slow stop spent its time.
[[noreturn]] void Stop(mlog::Logger& log, const config::Server& server, web::Server& http,
                       std::thread& acceptor, const StopHooks& hooks) {
  if (server.DrainSeconds > 0) {
    log.Info(fmt::format("{} 秒后停止接受新连接", server.DrainSeconds));
    std::this_thread::sleep_for(std::chrono::seconds(server.DrainSeconds));
  }
  http.Stop();
  acceptor.join();
  log.Info(
      fmt::format("已停止接受新连接，等待进行中的请求结束（最多 {} 秒）", server.ShutdownTimeout));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(server.ShutdownTimeout);
  http.Drain();
  if (hooks.CloseTerminals) hooks.CloseTerminals();
  if (!http.WaitGone(deadline)) {
    log.Warn("等待请求结束超时，其余连接已断开");
    http.CutAll();
  }
  if (hooks.Release) Release(log, hooks.Release);
  log.Info("服务已停止");
  std::fflush(nullptr);
  // Threads of cut requests may still run: no static destructor may pull their state
  // away, so the process ends here.
  ::_exit(0);
}

}  // namespace

void RunWebServer(const web::Router& web, const StopHooks& hooks) {
  mlog::Logger& log = *global::Log;
  const config::Config& conf = *global::Config;
  const config::Server& server = *conf.Server;
  const std::string addr = server.GetPort();
  RaiseOpenFileLimit(log);
  web::ServerOptions options;
  options.Port = server.Port;
  options.MaxBodyBytes = server.MaxBodyBytes;
  options.HeaderTimeout = std::chrono::seconds(server.HeaderTimeout);
  options.BodyIdleTimeout = std::chrono::seconds(server.BodyIdleTimeout);
  options.MaxUploadBytes = server.MaxUploadBytes;
  options.MinFreeDiskBytes = server.MinFreeDiskBytes;
  options.MaxConnections = server.MaxConnections;
  options.TempDir = MakeTempDir(log, server.DataDir);
  options.PlanBody = [&web, publicLimit = server.MaxPublicBodyBytes](web::Context& c) {
    return PlanBody(web, publicLimit, c);
  };
  web::Server http(web, options);
  if (utils::Err err = http.Listen(options.Port)) {
    log.Panic(fmt::format("监听端口失败: {} ({})", server.Port, err->Text));
  }
  if (conf.App) {
    log.Info(fmt::format("{}- Listening and serving HTTP on {}", conf.App->GetAppInfo(), addr));
  } else {
    log.Info(fmt::format("Listening and serving HTTP on {}", addr));
  }
  std::thread acceptor([&http] { http.Run(); });
  WaitForStopSignal();
  Stop(log, server, http, acceptor, hooks);
}

}  // namespace starter
