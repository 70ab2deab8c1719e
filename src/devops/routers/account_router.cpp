#include "devops/routers/account_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/account.h"
#include "devops/application/account_app.h"

namespace routers {

void InitAccountRouter(web::Group& router) {
  web::Group accounts = router.Sub("/accounts");
  auto api = std::make_shared<apis::Account>();
  api->AccountApp = &application::Account;

  accounts.POST("/login", ctx::Route(&apis::Account::Login, api).Public().Log("用户登录"));
  accounts.GET("", ctx::Route(&apis::Account::Accounts, api).Log("获取账号列表"));
}

}  // namespace routers
