#pragma once

#include "base/web/router.h"

namespace routers {

/// Registers the account routes on the /api group.
void InitAccountRouter(web::Group& router);

}  // namespace routers
