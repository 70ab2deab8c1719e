#pragma once

#include <memory>

#include "base/orm/pool.h"
#include "base/web/router.h"

namespace starter {

/// Opens the system database from the `mysql` section of global::Config and returns
/// its pool with the configured limits. Ends the process (panic-level line, status 2)
/// when the section or its db-name is missing, or when the database cannot be opened.
std::shared_ptr<orm::Pool> GormMysql();

/// Logs the start banner and serves the router on the configured port until the
/// process ends. A failure to listen ends the process (panic-level line, status 2).
[[noreturn]] void RunWebServer(const web::Router& web);

}  // namespace starter
