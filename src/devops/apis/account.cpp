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

}  // namespace

void Account::Login(ctx::ReqCtx& rc) const {
  form::LoginForm loginForm;
  ginx::BindJsonAndValid(*rc.GinCtx, loginForm);
  // The user name alone is logged, never the password.
  rc.ReqParam = loginForm.Username;
  biz::IsTrue(!loginForm.Username.empty() && !loginForm.Password.empty(), kLoginFailed);

  auto account = AccountApp->Login(*Throttle, loginForm.Username, loginForm.Password,
                                   ginx::ClientIp(*rc.GinCtx));
  biz::ErrIsNil(account.ErrOrNone(), kLoginFailed);
  biz::IsTrue(account->Disabled == 0, kAccountDisabled);

  rc.ResData = LoginResult{ctx::CreateToken(account->Id, account->Username), account->Username};
}

void Account::Accounts(ctx::ReqCtx& /*rc*/) const {}

}  // namespace apis
