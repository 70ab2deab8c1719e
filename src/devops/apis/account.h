#pragma once

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/application/account_app.h"
#include "devops/application/login_throttle.h"
#include "devops/application/totp_app.h"

namespace apis {

/// The account endpoints.
struct Account {
  const application::IAccount* AccountApp = nullptr;
  const application::ITotp* TotpApp = nullptr;
  /// The failed logins of this instance.
  std::shared_ptr<application::LoginThrottle> Throttle;

  /// POST /accounts/login: answers {"token","username"} for a right name and
  /// password; "用户名或密码错误" otherwise, whatever was wrong; "登录失败次数过多，请稍后再试"
  /// while the name or the client's address has too many recent failures. An account
  /// with a second factor also needs "totpCode" ("需要动态口令" without it, "动态口令错误"
  /// when wrong). Where a second factor is required and the account has none, the token
  /// reaches only the enrolment routes.
  void Login(ctx::ReqCtx& rc) const;

  /// GET /accounts/totp: {"enabled","pending","required"} of the caller's account.
  void TotpStatus(ctx::ReqCtx& rc) const;
  /// POST /accounts/totp/begin: a new secret as {"uri": "otpauth://..."}.
  void TotpBegin(ctx::ReqCtx& rc) const;
  /// POST /accounts/totp/confirm {code}: puts the new secret in use; answers a full
  /// {"token","username"}.
  void TotpConfirm(ctx::ReqCtx& rc) const;
  /// DELETE /accounts/totp {code}: removes the second factor.
  void TotpRemove(ctx::ReqCtx& rc) const;

  /// GET /accounts: answers no data.
  void Accounts(ctx::ReqCtx& rc) const;
};

}  // namespace apis
