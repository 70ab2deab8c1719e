/*
 * Publishes login, the account list and the one-time code endpoints below /api/accounts. The login
 * limits are read from the configuration once, when the routes are built, and put into a throttle
 * that belongs to the shared handler object.
 */
#include "devops/routers/account_router.h"

#include <chrono>
#include <memory>

#include "base/ctx/req_ctx.h"
#include "base/global/global.h"
#include "devops/apis/account.h"
#include "devops/application/account_app.h"

namespace routers {
namespace {

// Without a server section the defaults of Limits stand. The configured lockout is a plain number
// of seconds: 300 becomes std::chrono::seconds(300).
application::LoginThrottle::Limits ThrottleLimits() {
  application::LoginThrottle::Limits limits;
  if (global::Config && global::Config->Server) {
    const config::Server& s = *global::Config->Server;
    limits.MaxFailures = s.LoginMaxFailures;
    limits.MaxFailuresPerAddress = s.LoginMaxFailuresPerAddress;
    limits.Lockout = std::chrono::seconds(s.LoginLockoutSeconds);
  }
  return limits;
}

}  // namespace

void InitAccountRouter(web::Group& router) {
  web::Group accounts = router.Sub("/accounts");
  auto api = std::make_shared<apis::Account>();
  api->AccountApp = &application::Account;
  api->TotpApp = &application::Totp;
  // Created once rather than per request, since failures can only add up in an object that
  // outlives the single login.
  api->Throttle = std::make_shared<application::LoginThrottle>(ThrottleLimits());

  // A caller logging in has no token yet, hence Public().
  accounts.POST("/login", ctx::Route(&apis::Account::Login, api).Public().Log("用户登录"));
  accounts.GET("", ctx::Route(&apis::Account::Accounts, api).Log("获取账号列表"));
  // Reading the status, beginning and confirming are marked Enrolment(); removal further down is
  // not and follows the ordinary route rules.
  accounts.GET("/totp", ctx::Route(&apis::Account::TotpStatus, api).Enrolment());
  accounts.POST("/totp/begin",
                ctx::Route(&apis::Account::TotpBegin, api).Enrolment().Log("生成动态口令密钥"));
  accounts.POST("/totp/confirm",
                ctx::Route(&apis::Account::TotpConfirm, api).Enrolment().Log("启用动态口令"));
  accounts.DELETE("/totp", ctx::Route(&apis::Account::TotpRemove, api).Log("移除动态口令"));
}

}  // namespace routers
