#pragma once

#include "base/web/router.h"

namespace routers {

/// Registers the audit trail's route on the /api group.
void InitAuditRouter(web::Group& router);

}  // namespace routers
