/*
 * Binds account, host group and grant administration to /api/admin, and the caller's own account
 * to /api/accounts. One handler object serves both groups, but the permission differs: each /admin
 * route demands perm::Admin, while the own-account routes name no permission. Routes that change
 * something also carry a text for the operation log; plain reads do not.
 */
#include "devops/routers/account_admin_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/account_admin.h"

namespace routers {

void InitAccountAdminRouter(web::Group& router) {
  // The routes share ownership of this object, so it lives on after this function returns.
  auto api = std::make_shared<apis::AccountAdmin>();
  api->App = &application::AccountAdminApp();
  using A = apis::AccountAdmin;

  web::Group admin = router.Sub("/admin");
  admin.GET("/accounts", ctx::Route(&A::Accounts, api).Need(perm::Admin));
  admin.POST("/accounts", ctx::Route(&A::SaveAccount, api).Need(perm::Admin).Log("保存账号"));
  admin.DELETE("/accounts/:id",
               ctx::Route(&A::DeleteAccount, api).Need(perm::Admin).Log("删除账号"));
  admin.GET("/host-groups", ctx::Route(&A::HostGroups, api).Need(perm::Admin));
  admin.POST("/host-groups",
             ctx::Route(&A::SaveHostGroup, api).Need(perm::Admin).Log("保存主机分组"));
  admin.DELETE("/host-groups/:id",
               ctx::Route(&A::DeleteHostGroup, api).Need(perm::Admin).Log("删除主机分组"));
  admin.GET("/grants", ctx::Route(&A::Grants, api).Need(perm::Admin));
  admin.POST("/grants", ctx::Route(&A::SaveGrant, api).Need(perm::Admin).Log("保存授权"));
  admin.DELETE("/grants/:id", ctx::Route(&A::DeleteGrant, api).Need(perm::Admin).Log("删除授权"));

  // InitAccountRouter opens the same /accounts prefix, so a path added here must not collide with
  // its /login, /totp or empty path.
  web::Group own = router.Sub("/accounts");
  own.GET("/me", ctx::Route(&A::Me, api));
  own.POST("/password", ctx::Route(&A::ChangePassword, api).Log("修改密码"));
}

}  // namespace routers
