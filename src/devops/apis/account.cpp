/*
 * Answers the login and second-factor requests by handing them to AccountApp and TotpApp. Login
 * checks the credentials, then the disabled flag, then decides which kind of token to issue;
 * TotpConfirm later trades an enrolment token for a full one. The second-factor methods act on the
 * account in rc.LoginAccount, so that must be set before they run.
 */
#include "devops/apis/account.h"

#include <boost/describe.hpp>
#include <string>

#include "base/biz/biz_error.h"
#include "base/ctx/token.h"
#include "base/ginx/client_ip.h"
#include "base/ginx/ginx.h"
#include "devops/apis/form/login_form.h"

namespace apis {
namespace {

constexpr std::string_view kLoginFailed = "用户名或密码错误";
constexpr std::string_view kAccountDisabled = "该账号已被禁用";

struct LoginResult {
  std::string Token;
  std::string Username;
};
BOOST_DESCRIBE_STRUCT(LoginResult, (), (Token, Username))

struct TotpUri {
  std::string Uri;
};
BOOST_DESCRIBE_STRUCT(TotpUri, (), (Uri))

std::string BoundCode(ctx::ReqCtx& rc) {
  form::TotpCodeForm f;
  ginx::BindJsonAndValid(*rc.GinCtx, f);
  return f.Code;
}

}  // namespace

void Account::Login(ctx::ReqCtx& rc) const {
  form::LoginForm loginForm;
  ginx::BindJsonAndValid(*rc.GinCtx, loginForm);
  // The user name alone is logged, never the password.
  rc.ReqParam = loginForm.Username;
  // An empty field gets the same text as a wrong password and never reaches the throttle.
  biz::IsTrue(!loginForm.Username.empty() && !loginForm.Password.empty(), kLoginFailed);

  auto account = AccountApp->Login(*Throttle, loginForm.Username, loginForm.Password,
                                   loginForm.TotpCode, ginx::ClientIp(*rc.GinCtx));
  biz::ErrIsNil(account.ErrOrNone(), kLoginFailed);
  // Checked after the password was accepted, so only someone who knows it learns that the account
  // is disabled.
  biz::IsTrue(account->Disabled == 0, kAccountDisabled);

  // The audit entry of the login names the account that logged in.
  rc.ActingAccount = std::make_shared<const model::LoginAccount>(
      model::LoginAccount{account->Id, account->Username});
  // Both conditions are needed: an account that already has a secret gets a full token even where
  // a second factor is required.
  const bool mustEnrol = account->TotpSecret.empty() && application::TotpRequired();
  rc.ResData = LoginResult{mustEnrol ? ctx::CreateEnrolmentToken(account->Id, account->Username)
                                     : ctx::CreateToken(account->Id, account->Username),
                           account->Username};
}

void Account::TotpStatus(ctx::ReqCtx& rc) const {
  rc.ResData = TotpApp->Status(*rc.LoginAccount);
}

void Account::TotpBegin(ctx::ReqCtx& rc) const {
  // The answer holds the secret: it is never logged.
  rc.ResData = TotpUri{TotpApp->Begin(*rc.LoginAccount)};
}

void Account::TotpConfirm(ctx::ReqCtx& rc) const {
  // The full token is made only once Confirm has returned.
  TotpApp->Confirm(*rc.LoginAccount, BoundCode(rc));
  const model::LoginAccount& a = *rc.LoginAccount;
  rc.ResData = LoginResult{ctx::CreateToken(a.Id, a.Username), a.Username};
}

void Account::TotpRemove(ctx::ReqCtx& rc) const {
  TotpApp->Remove(*rc.LoginAccount, BoundCode(rc));
}

void Account::Accounts(ctx::ReqCtx& /*rc*/) const {}

}  // namespace apis
