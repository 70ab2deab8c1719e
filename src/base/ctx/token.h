#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/ctx/req_ctx.h"
#include "base/model/login_account.h"
#include "base/utils/any.h"
#include "base/utils/error.h"

namespace ctx {

/// Seconds a token stays valid.
inline constexpr std::int64_t kTokenLifetimeSeconds = 604800;

/// The one refusal of the permission check: code 501, "token error".
extern const biz::BizError permissionError;

/// Sets the signing key (startup, before serving). An empty key is refused.
utils::Err InitTokens(std::string key);

/// A signed HS256 token naming the account, valid for 7 days. Raises BizError
/// "token创建失败" (logged with the cause) when it cannot be signed.
std::string CreateToken(std::uint64_t userId, std::string_view username);

/// The same, for a token that reaches only the enrolment routes of a second factor.
std::string CreateEnrolmentToken(std::uint64_t userId, std::string_view username);

/// The refusal of an enrolment token on any other route: code 400, "请先启用动态口令".
extern const biz::BizError enrolmentRequired;

/// The account a valid token names; "token error" for an empty text, otherwise the
/// verification's reason. Only HS256 tokens with an "exp" claim verify.
utils::Result<model::LoginAccount> ParseToken(std::string_view tokenStr);

/// The check of an account behind a valid token against rc.Need: returns the failure
/// that stops the request (the account unknown or disabled, the role lacking the need),
/// or none to go on, then having set rc.Scope. Called with rc.LoginAccount set.
using AccessCheck = std::function<utils::Any(ReqCtx&)>;

/// Installs the account check (startup, before serving); without one every valid token
/// may do everything.
void SetAccessCheck(AccessCheck check);

/// The before-interceptor: on a route that needs a token, takes the whole value of the
/// header "Authorization" (or, when absent or empty, the query parameter "token"),
/// verifies it and sets rc.LoginAccount, then runs the account check; returns
/// permissionError for a missing or bad token, enrolmentRequired for an enrolment token
/// on a route that does not take one, or what the account check refuses.
utils::Any PermissionHandler(ReqCtx& rc);

/// The outcome of the permission check made on a request's head: what the check left
/// on its ReqCtx and the path parameters as it left them.
struct HeadCheck {
  utils::Any Err;
  std::shared_ptr<const model::LoginAccount> LoginAccount;
  std::shared_ptr<const perm::Scope> Scope;
  std::shared_ptr<const ::ctx::LogInfo> LogInfo;
  std::vector<std::pair<std::string, std::string>> Params;
};

/// Runs the permission check of route on g's head, before the body is read, and keeps
/// the outcome on g: PermissionHandler answers the same request from it rather than
/// checking twice. The result lives as long as g.
const HeadCheck& CheckHead(web::Context& g, const Route& route);

}  // namespace ctx
