#pragma once

#include "base/web/router.h"

namespace routers {

/// Registers the machine routes on the /api group.
void InitMachineRouter(web::Group& router);

}  // namespace routers
