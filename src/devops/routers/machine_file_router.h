#pragma once

#include "base/web/router.h"

namespace routers {

/// Registers the machine file routes on the /api group.
void InitMachineFileRouter(web::Group& router);

}  // namespace routers
