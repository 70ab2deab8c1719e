#pragma once

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/application/account_app.h"
#include "devops/application/login_throttle.h"

namespace apis {

/// The account endpoints.
struct Account {
  const application::IAccount* AccountApp = nullptr;
  /// The failed logins of this instance.
  std::shared_ptr<application::LoginThrottle> Throttle;

  /// POST /accounts/login: answers {"token","username"} for a right name and
  /// password; "用户名或密码错误" otherwise, whatever was wrong; "登录失败次数过多，请稍后再试"
  /// while the name or the client's address has too many recent failures.
  void Login(ctx::ReqCtx& rc) const;

  /// GET /accounts: answers no data.
  void Accounts(ctx::ReqCtx& rc) const;
};

}  // namespace apis
