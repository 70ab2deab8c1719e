#pragma once

#include "base/web/router.h"

namespace routers {

/// Registers the terminal session routes on the /api group.
void InitTerminalSessionRouter(web::Group& router);

}  // namespace routers
