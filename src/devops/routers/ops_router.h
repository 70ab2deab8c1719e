#pragma once

#include "base/web/router.h"

namespace routers {

/// Registers /healthz, /readyz and (when server.metrics is on) /metrics at the root:
/// no token, no operation log, answers in plain text.
void InitOpsRouter(web::Router& router);

}  // namespace routers
