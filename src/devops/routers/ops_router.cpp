/*
 * Answers the probes and the metrics scrape at the root of the server, outside /api. Liveness
 * replies at once, readiness asks the database, and the metrics page is assembled afresh for each
 * request from the router, the pools, SSH, the terminals and /proc. State that must survive
 * between requests, the probe and the last known readiness, is held by the route's closure.
 */
#include "devops/routers/ops_router.h"

#include <dirent.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/global/global.h"
#include "base/orm/pool.h"
#include "base/utils/parse.h"
#include "base/web/lifecycle.h"
#include "base/web/metrics.h"
#include "devops/infrastructure/db/db.h"
#include "devops/infrastructure/machine/open_terminals.h"
#include "devops/infrastructure/machine/ssh_loop.h"
#include "devops/infrastructure/persistence/db_probe.h"

namespace routers {
namespace {

// For the short answers of this file; a successful metrics page uses the content type of
// web::PromText instead.
constexpr const char* kText = "text/plain; charset=utf-8";

// Says so in the log when readiness changes, with the cause, rather than at every check.
class ReadyLog {
 public:
  // exchange stores the new state and returns the old one in a single step, so of several checks
  // running at once only one sees the change and logs it.
  void Ready() {
    if (!ready_.exchange(true)) global::Log->Info("系统数据库已恢复");
  }
  void Unavailable(const std::string& cause) {
    if (ready_.exchange(false)) global::Log->Error("系统数据库不可用: " + cause);
  }

 private:
  // Starts as true: a first check that succeeds logs nothing, and one that fails is reported as a
  // change.
  std::atomic<bool> ready_{true};
};

// Shutdown is tested first, so a stopping instance answers 503 without asking the database and
// without recording an outage. The cause of a failure goes to the log only; the client gets a
// fixed text.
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

// ---- the process, from /proc

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  // statm begins with total and resident size, both counted in pages. With 2560 resident pages of
  // 4096 bytes the result is 10485760. A file that cannot be read gives 0 instead of an error, so
  // the rest of the page is still served.
  std::int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

// Finds the count in a line such as "Threads:", a tab and "12": substr(8) drops the label, the
// blanks are skipped and 12 is parsed. A missing line or an unparsable number gives 0.
std::int64_t Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) != 0) continue;
    const std::string_view value = std::string_view(line).substr(8);
    const std::size_t digits = value.find_first_not_of(" \t");
    // If only blanks follow the label, digits is npos; std::min limits it to the length, because
    // substr throws on a start past the end.
    return utils::ParseInt<std::int64_t>(value.substr(std::min(digits, value.size()))).value_or(0);
  }
  return 0;
}

// Each open descriptor is one entry of this directory. With entries 0, 1, 2 and 5, where 5 is the
// directory stream itself, n is 4 and the result is 3.
std::int64_t OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", which are no descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // Less the one this count holds open.
  return n - 1;
}

// ---- the page

void AppendPools(web::PromText& out) {
  struct Named {
    std::string Name;
    orm::Pool::Stats Stats;
  };
  // The figures are collected once, so the three families below describe the same reading of each
  // pool. They are then written in three loops because the Prometheus text format wants all
  // samples of a family together.
  std::vector<Named> pools;
  if (global::Db) pools.push_back({"system", global::Db->GetStats()});
  // Only databases with a cached instance appear; a registered one that has none yields no sample.
  // The id makes the label unique, as in "db-7".
  for (const auto& instance : db::CachedDbInstances()) {
    pools.push_back({"db-" + std::to_string(instance->Id), instance->Pool().GetStats()});
  }
  out.Family("devops_db_pool_open_connections", "gauge",
             "Connections of a database pool, idle or in use.");
  for (const Named& p : pools) {
    out.Sample("devops_db_pool_open_connections", {{"pool", p.Name}}, p.Stats.Open);
  }
  out.Family("devops_db_pool_idle_connections", "gauge", "Idle connections of a database pool.");
  for (const Named& p : pools) {
    out.Sample("devops_db_pool_idle_connections", {{"pool", p.Name}}, p.Stats.Idle);
  }
  out.Family("devops_db_pool_waiting", "gauge", "Callers waiting for a connection of a pool.");
  for (const Named& p : pools) {
    out.Sample("devops_db_pool_waiting", {{"pool", p.Name}}, p.Stats.Waiting);
  }
}

// Each family is declared before its samples. The router is read on every request, so routes
// registered after /metrics are covered too.
std::string MetricsPage(const web::Router& router) {
  web::PromText out;
  router.AppendMetrics(out);
  out.Family("devops_http_open_connections", "gauge", "HTTP connections served now.");
  out.Sample("devops_http_open_connections", {}, web::OpenConnections());
  out.Family("devops_terminals_open", "gauge", "Terminals open now.");
  out.Sample("devops_terminals_open", {}, machine::Terminals().Count());
  // Fetched once, so the open count and both dial results come from the same call.
  const machine::SshStats ssh = machine::GetSshStats();
  out.Family("devops_ssh_connections", "gauge", "SSH connections open now.");
  out.Sample("devops_ssh_connections", {}, ssh.Open);
  out.Family("devops_ssh_dials_total", "counter", "SSH dials by result.");
  out.Sample("devops_ssh_dials_total", {{"result", "ok"}}, ssh.DialsOk);
  out.Sample("devops_ssh_dials_total", {{"result", "failed"}}, ssh.DialsFailed);
  AppendPools(out);
  out.Family("devops_operation_log_lines_total", "counter", "Entries of the operation log.");
  out.Sample("devops_operation_log_lines_total", {}, mlog::Default().Entries());
  out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.Sample("process_resident_memory_bytes", {}, ResidentBytes());
  out.Family("process_threads", "gauge", "Threads of the process.");
  out.Sample("process_threads", {}, Threads());
  out.Family("process_open_fds", "gauge", "Open file descriptors.");
  out.Sample("process_open_fds", {}, OpenFds());
  return out.Text();
}

// Constant time, so the token cannot be guessed byte by byte from answer times.
bool BearerMatches(const web::Context& c, const std::string& token) {
  const std::optional<std::string> header = c.Header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The exact length is required before anything is compared: "Bearer " has 7 characters, so a
  // token of 10 needs a header of 17. This also keeps sodium_memcmp within both buffers, as it
  // reads token.size() bytes from each.
  if (!header || header->size() != kScheme.size() + token.size() ||
      header->compare(0, kScheme.size(), kScheme) != 0) {
    return false;
  }
  return sodium_memcmp(header->data() + kScheme.size(), token.data(), token.size()) == 0;
}

// An empty token switches the check off. Otherwise a failed check gets 401 with the
// WWW-Authenticate header that HTTP requires for that status, and the page is not built.
void Metrics(const web::Router& router, const std::string& token, web::Context& c) {
  if (!token.empty() && !BearerMatches(c, token)) {
    c.SetHeader("WWW-Authenticate", "Bearer");
    c.Write(401, kText, "401 Unauthorized");
    return;
  }
  c.Write(200, std::string(web::PromText::kContentType), MetricsPage(router));
}

}  // namespace

// global::Db and global::Config->Server must be set before the call, as both are dereferenced
// here.
void InitOpsRouter(web::Router& router) {
  web::Group root = router.Root();
  // Touches no other part of the service, so a database outage does not make a living process look
  // dead; that is for /readyz to tell.
  root.GET("/healthz", [](web::Context& c) { c.Write(200, kText, "ok"); });
  // The probe is given the configuration of the system pool, not the pool itself.
  auto probe = std::make_shared<persistence::DbProbe>(global::Db->Config());
  auto log = std::make_shared<ReadyLog>();
  root.GET("/readyz", [probe, log](web::Context& c) { Readyz(*probe, *log, c); });
  const config::Server& server = *global::Config->Server;
  // With metrics turned off the route is not registered at all.
  if (server.Metrics) {
    // The router is captured by reference and has to stay at its address while it serves;
    // InitRouter keeps it on the heap, so handing over the unique_ptr does not move it. The token
    // is copied, so its value is fixed at startup.
    root.GET("/metrics", [&router, token = server.MetricsToken](web::Context& c) {
      Metrics(router, token, c);
    });
  }
}

}  // namespace routers
