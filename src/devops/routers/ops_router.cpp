#include "devops/routers/ops_router.h"

#include <atomic>
#include <memory>

#include "base/global/global.h"
#include "base/orm/pool.h"
#include "base/web/lifecycle.h"
#include "devops/infrastructure/persistence/db_probe.h"

namespace routers {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

// Says so in the log when readiness changes, with the cause, rather than at every check.
class ReadyLog {
 public:
  void Ready() {
    if (!ready_.exchange(true)) global::Log->Info("系统数据库已恢复");
  }
  void Unavailable(const std::string& cause) {
    if (ready_.exchange(false)) global::Log->Error("系统数据库不可用: " + cause);
  }

 private:
  std::atomic<bool> ready_{true};
};

void Readyz(persistence::DbProbe& probe, ReadyLog& log, web::Context& c) {
  if (web::ShuttingDown()) {
    c.Write(503, kText, "shutting down");
    return;
  }
  if (utils::Err err = probe.Check()) {
    log.Unavailable(err->Text);
    c.Write(503, kText, "system database unavailable");
    return;
  }
  log.Ready();
  c.Write(200, kText, "ready");
}

}  // namespace

void InitOpsRouter(web::Router& router) {
  web::Group root = router.Root();
  root.GET("/healthz", [](web::Context& c) { c.Write(200, kText, "ok"); });
  auto probe = std::make_shared<persistence::DbProbe>(global::Db->Config());
  auto log = std::make_shared<ReadyLog>();
  root.GET("/readyz", [probe, log](web::Context& c) { Readyz(*probe, *log, c); });
}

}  // namespace routers
