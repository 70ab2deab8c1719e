#pragma once

#include <functional>
#include <memory>

#include "base/orm/pool.h"
#include "base/web/router.h"

namespace starter {

/// Opens the system database from the `mysql` section of global::Config and returns
/// its pool with the configured limits. Ends the process (panic-level line, status 2)
/// when the section or its db-name is missing, or when the database cannot be opened.
std::shared_ptr<orm::Pool> GormMysql();

/// Blocks SIGTERM and SIGINT in this thread and every thread started after it, and
/// starts the thread that takes them. Call first in main. Before RunWebServer serves, a
/// stop signal ends the process at once (status 0); while it serves, the first one
/// starts a graceful stop and a second one ends the process at once (status 128 plus
/// the signal's number).
void CatchStopSignals();

/// What a stopping service ends besides its HTTP connections.
struct StopHooks {
  /// Once new connections are refused: tells open terminals to end.
  std::function<void()> CloseTerminals;
  /// Once the requests are over (or cut): closes SSH connections and database pools.
  std::function<void()> Release;
};

/// Logs the start banner and serves the router on the configured port until a stop
/// signal; then /readyz turns 503 (web::ShuttingDown), new connections are still
/// taken for server.drain-seconds, then refused; requests in flight get up to
/// server.shutdown-timeout seconds, terminals are closed, the hooks run and the
/// process exits with status 0. A failure to listen ends the process (panic-level
/// line, status 2).
[[noreturn]] void RunWebServer(const web::Router& web, const StopHooks& hooks = {});

}  // namespace starter
