#pragma once

#include "base/ctx/req_ctx.h"
#include "devops/application/account_app.h"

namespace apis {

/// The account endpoints.
struct Account {
  const application::IAccount* AccountApp = nullptr;

  /// POST /accounts/login: answers {"token","username"} for a right name and
  /// password; "用户名或密码错误" otherwise, whatever was wrong.
  void Login(ctx::ReqCtx& rc) const;

  /// GET /accounts: answers no data.
  void Accounts(ctx::ReqCtx& rc) const;
};

}  // namespace apis
