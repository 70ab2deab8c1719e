#pragma once

#include "base/web/router.h"

namespace routers {

/// Registers the database routes on the /api group.
void InitDbRouter(web::Group& router);

}  // namespace routers
