/*
 * Issues and verifies HS256-signed tokens and applies them to requests. InitTokens must succeed
 * first, since signing and verifying both start from the key state it prepares. SignedToken joins
 * header, claims and signature, and ParseToken takes them apart again, checking the signature
 * before the claims. PermissionHandler puts the outcome on the ReqCtx, either through CheckToken
 * or from the HeadCheck that CheckHead stored on the same web::Context.
 */
#include "base/ctx/token.h"

#include <sodium.h>

#include <any>
#include <cmath>
#include <ctime>
#include <vector>

#include "base/utils/base64url.h"
#include "base/utils/json_bind.h"
#include "base/utils/json_writer.h"

namespace ctx {

const biz::BizError permissionError(501, "token error");
const biz::BizError enrolmentRequired(400, "请先启用动态口令");

namespace {

// The key's inner and outer HMAC states, made once: each token then costs only the
// hashing of its own bytes. Written once at startup, read-only while serving.
struct SigningKey {
  // True once InitTokens has prepared hs256. Sign does not test it, so callers must do so first.
  bool set = false;
  crypto_auth_hmacsha256_state hs256;

  ~SigningKey() { sodium_memzero(&hs256, sizeof hs256); }
};
SigningKey signingKey;

// Set once at startup, read-only while serving.
AccessCheck accessCheck;

std::string Sign(std::string_view input) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  // Sign works on a copy because update and final change the state, while the shared one must stay
  // as it was just after the key for the next token. The copy derives from the key and is wiped
  // after use.
  crypto_auth_hmacsha256_state st = signingKey.hs256;
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(input.data()),
                                input.size());
  crypto_auth_hmacsha256_final(&st, mac);
  sodium_memzero(&st, sizeof st);
  return utils::Base64UrlEncode({reinterpret_cast<const char*>(mac), sizeof mac});
}

utils::Result<boost::json::object> DecodeObject(std::string_view part) {
  auto raw = utils::Base64UrlDecode(part);
  if (!raw) return utils::Error{"token is malformed: illegal base64 data"};
  auto v = utils::json::Parse(*raw);
  if (!v || !v.Value().is_object()) return utils::Error{"token is malformed: not a JSON object"};
  return std::move(v.Value().as_object());
}

// A numeric time claim: absent is fine unless required, another JSON type is not.
utils::Err CheckTime(const boost::json::object& claims, std::string_view name, bool past,
                     double now, bool required = false) {
  const auto* v = claims.if_contains(name);
  if (v == nullptr) {
    if (!required) return {};
    return utils::Error{"token has invalid claims: no " + std::string(name)};
  }
  if (!v->is_number()) return utils::Error{"token has invalid claims: " + std::string(name)};
  const double t = v->to_number<double>();
  // exp: valid during the second it names; iat/nbf: not before theirs.
  if (past ? now > t : now < t) {
    return utils::Error{name == "exp" ? "token is expired" : "token is not valid yet"};
  }
  return {};
}

utils::Result<std::uint64_t> ReadId(const boost::json::value* v) {
  utils::Error bad{"token has invalid claims: id"};
  if (v == nullptr) return bad;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both kinds
  // occur.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) {
    if (v->get_int64() < 0) return bad;
    return static_cast<std::uint64_t>(v->get_int64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    // The upper bound is 2^64, the first double too large for the cast, which would be undefined
    // from there on. 1e3 is accepted as 1000, while 7.5 and -1.0 are refused.
    if (d < 0 || d >= 18446744073709551616.0 || std::floor(d) != d) return bad;
    return static_cast<std::uint64_t>(d);
  }
  return bad;
}

}  // namespace

void SetAccessCheck(AccessCheck check) {
  accessCheck = std::move(check);
}

utils::Err InitTokens(std::string key) {
  if (key.empty()) return utils::Error{"server.jwt-key is empty: tokens cannot be signed"};
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return utils::Error{"libsodium cannot be initialised"};
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  crypto_auth_hmacsha256_init(&signingKey.hs256, k, key.size());
  signingKey.set = true;
  // The prepared state replaces the key from here on, so this buffer is cleared.
  sodium_memzero(key.data(), key.size());
  return {};
}

namespace {

std::string SignedToken(std::uint64_t userId, std::string_view username, bool enrolOnly) {
  biz::ErrIsNil(!signingKey.set ? utils::Err(utils::Error{"signing key not set"}) : utils::Err{},
                "token创建失败");
  const std::int64_t exp = static_cast<std::int64_t>(std::time(nullptr)) + kTokenLifetimeSeconds;
  // For id 7 and name "u1" the claims are {"exp":N,"id":7,"username":"u1"}, where N is the current
  // second plus kTokenLifetimeSeconds. The enrol claim is added only when true, and ParseToken
  // reads its absence as a full token.
  std::string claims = "{\"exp\":";
  utils::json::AppendInteger(claims, exp);
  claims += ",\"id\":";
  utils::json::AppendUnsigned(claims, userId);
  claims += ",\"username\":";
  utils::json::AppendString(claims, username);
  if (enrolOnly) claims += ",\"enrol\":true";
  claims += '}';
  std::string input = utils::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      utils::Base64UrlEncode(claims);
  std::string sig = Sign(input);
  return input + "." + sig;
}

}  // namespace

std::string CreateToken(std::uint64_t userId, std::string_view username) {
  return SignedToken(userId, username, false);
}

std::string CreateEnrolmentToken(std::uint64_t userId, std::string_view username) {
  return SignedToken(userId, username, true);
}

utils::Result<model::LoginAccount> ParseToken(std::string_view tokenStr) {
  if (tokenStr.empty()) return utils::Error{"token error"};
  const std::size_t d1 = tokenStr.find('.');
  // Without a first dot the search is skipped, because npos + 1 would wrap to 0 and start again at
  // the beginning.
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : tokenStr.find('.', d1 + 1);
  if (d2 == std::string_view::npos || tokenStr.find('.', d2 + 1) != std::string_view::npos) {
    return utils::Error{"token contains an invalid number of segments"};
  }
  auto header = DecodeObject(tokenStr.substr(0, d1));
  if (!header) return header.Failure();
  const auto* alg = header.Value().if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return utils::Error{"token is unverifiable: no alg"};
  // Only what the service itself issues verifies.
  if (alg->get_string() != "HS256") {
    return utils::Error{"token is unverifiable: signing method " + std::string(alg->get_string()) +
                        " is not accepted"};
  }
  if (!signingKey.set) return utils::Error{"signing key not set"};

  // The signature covers the first two segments exactly as received, still encoded. In "h.p.s" d1
  // is 1 and d2 is 3, so "h.p" is signed and "s" is compared.
  const std::string expected = Sign(tokenStr.substr(0, d2));
  const std::string_view given = tokenStr.substr(d2 + 1);
  // The sizes must match first, since sodium_memcmp reads expected.size() bytes from both sides.
  // It compares in constant time, so timing does not show where they differ.
  if (given.size() != expected.size() ||
      sodium_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return utils::Error{"token signature is invalid"};
  }

  auto claims = DecodeObject(tokenStr.substr(d1 + 1, d2 - d1 - 1));
  if (!claims) return claims.Failure();
  const auto& c = claims.Value();
  const double now = static_cast<double>(std::time(nullptr));
  if (auto e = CheckTime(c, "exp", true, now, true)) return *e;
  if (auto e = CheckTime(c, "iat", false, now)) return *e;
  if (auto e = CheckTime(c, "nbf", false, now)) return *e;

  auto id = ReadId(c.if_contains("id"));
  if (!id) return id.Failure();
  const auto* name = c.if_contains("username");
  if (name == nullptr || !name->is_string()) {
    return utils::Error{"token has invalid claims: username"};
  }
  const auto* enrol = c.if_contains("enrol");
  // Only an absent claim or a literal false gives a full token; true, 1, null or a text all limit
  // it to enrolment, so an odd value narrows access.
  const bool enrolOnly = enrol != nullptr && !(enrol->is_bool() && !enrol->get_bool());
  return model::LoginAccount{id.Value(), std::string(name->get_string()), enrolOnly};
}

namespace {

// The check itself: the token, then the account behind it.
utils::Any CheckToken(ReqCtx& rc) {
  std::string token;
  // A non-empty header wins and is taken whole as the token; a missing or empty one falls back to
  // the query parameter.
  if (auto h = rc.GinCtx->Header("Authorization"); h && !h->empty()) {
    token = std::move(*h);
  } else if (auto q = rc.GinCtx->Query("token")) {
    token = std::move(*q);
  }
  if (token.empty()) return permissionError;
  auto account = ParseToken(token);
  // The reason from ParseToken is dropped, so a client gets the same error for a missing,
  // malformed, expired or wrongly signed token.
  if (!account) return permissionError;
  if (account->EnrolOnly && !rc.TakesEnrolmentToken) return enrolmentRequired;
  // Set before accessCheck runs, so that check finds the account on rc. With no check registered,
  // a valid token is enough.
  rc.LoginAccount = std::make_shared<const model::LoginAccount>(std::move(account.Value()));
  if (accessCheck) return accessCheck(rc);
  return {};
}

// The head's outcome, as the check would have left it on this request's ReqCtx.
utils::Any ApplyHeadCheck(const HeadCheck& head, ReqCtx& rc) {
  rc.LoginAccount = head.LoginAccount;
  rc.Scope = head.Scope;
  rc.LogInfo = head.LogInfo;
  // The router sets the path's own values again; the check may have hidden some.
  for (const auto& [name, value] : head.Params) rc.GinCtx->ReplaceParam(name, value);
  return head.Err;
}

}  // namespace

utils::Any PermissionHandler(ReqCtx& rc) {
  if (!rc.NeedToken) return {};
  if (rc.GinCtx == nullptr) return permissionError;
  // The pointer form of any_cast gives null when no HeadCheck is stored, and the full check then
  // runs. Public routes have returned before this point.
  if (const auto* head = std::any_cast<HeadCheck>(&rc.GinCtx->HeadState())) {
    return ApplyHeadCheck(*head, rc);
  }
  return CheckToken(rc);
}

// The route must be the one that will serve the request, because PermissionHandler later applies
// the stored outcome without comparing routes.
const HeadCheck& CheckHead(web::Context& g, const Route& route) {
  ReqCtx rc = route.NewReqCtx(g);
  HeadCheck head;
  head.Err = PermissionHandler(rc);
  head.LoginAccount = rc.LoginAccount;
  head.Scope = rc.Scope;
  head.LogInfo = rc.LogInfo;
  // Copied after the check, so changes it made to the parameters are kept for ApplyHeadCheck to
  // restore.
  head.Params = g.Params();
  // The returned reference points into the context's own state and ends when that state is
  // replaced or the context is destroyed.
  return g.HeadState().emplace<HeadCheck>(std::move(head));
}

}  // namespace ctx
