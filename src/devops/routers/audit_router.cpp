/*
 * Offers the audit search at GET /api/admin/audit, to callers holding perm::Admin only.
 */
#include "devops/routers/audit_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/audit.h"

namespace routers {

void InitAuditRouter(web::Group& router) {
  web::Group admin = router.Sub("/admin");
  auto api = std::make_shared<apis::Audit>();
  admin.GET("/audit", ctx::Route(&apis::Audit::Search, api).Need(perm::Admin));
}

}  // namespace routers
