#pragma once

#include "base/web/router.h"

namespace routers {

/// The admin routes of accounts, host groups and grants below /admin, and the
/// own-password change below /accounts.
void InitAccountAdminRouter(web::Group& router);

}  // namespace routers
