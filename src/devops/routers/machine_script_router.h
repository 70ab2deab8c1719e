#pragma once

#include "base/web/router.h"

namespace routers {

/// Registers the machine script routes on the /api group.
void InitMachineScriptRouter(web::Group& router);

}  // namespace routers
