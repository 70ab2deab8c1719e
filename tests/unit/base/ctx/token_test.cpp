/*
 * Checks how tokens are issued and parsed, how PermissionHandler takes them from a request, and
 * how an early check of the request head hands its result to the pipeline. Token and Claims build
 * signed tokens with libsodium alone, so ParseToken can be given headers, keys and claims that
 * CreateToken would not produce. The signing key and the access check are shared by the process:
 * EnsurePipeline installs the key once, and a test that touches either has to leave it fit for the
 * tests that follow.
 */
#include "base/ctx/token.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <ctime>

#include "test_support.h"

namespace {

using testsupport::LastFinished;
using testsupport::Request;

std::string B64(std::string_view s) {
  // The macro's size includes the terminating zero that the encoder writes. It is cut off again
  // below, or it would end up inside the token; for empty input just that zero is written, and the
  // result is empty.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                    s.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// A token signed here, independently of the code under test.
std::string Token(const std::string& header, const std::string& claims,
                  std::string_view key = testsupport::kTestKey, bool sha512 = false) {
  // The signature covers the two encoded segments and the dot between them, not the plain JSON.
  // The algorithm follows sha512 and not the header, so the two can be made to disagree.
  const std::string input = B64(header) + "." + B64(claims);
  std::string mac;
  if (sha512) {
    unsigned char m[crypto_auth_hmacsha512_BYTES];
    crypto_auth_hmacsha512_state st;
    crypto_auth_hmacsha512_init(&st, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha512_update(&st, reinterpret_cast<const unsigned char*>(input.data()),
                                  input.size());
    crypto_auth_hmacsha512_final(&st, m);
    mac.assign(reinterpret_cast<char*>(m), sizeof m);
  } else {
    unsigned char m[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    // The multi-part calls take a key of any length, which the 11 bytes of "another-key" need; the
    // one-shot function expects exactly 32.
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(input.data()),
                                  input.size());
    crypto_auth_hmacsha256_final(&st, m);
    mac.assign(reinterpret_cast<char*>(m), sizeof m);
  }
  return input + "." + B64(mac);
}

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// The offset counts seconds from now: 60 gives a live token, -1 an expired one. The extra text is
// pasted in behind a comma, so it must hold at least one JSON member.
std::string Claims(long long expOffset, const std::string& extra = R"("id":1,"username":"admin")") {
  return R"({"exp":)" + std::to_string(static_cast<long long>(std::time(nullptr)) + expOffset) +
         "," + extra + "}";
}

class Tokens : public testing::Test {
 protected:
  void SetUp() override { testsupport::EnsurePipeline(); }
};

TEST_F(Tokens, CreateThenParse) {
  const std::string t = ctx::CreateToken(1, "admin");
  auto acc = ctx::ParseToken(t);
  ASSERT_TRUE(acc.Ok()) << acc.Failure().Text;
  EXPECT_EQ(acc->Id, 1u);
  EXPECT_EQ(acc->Username, "admin");
  // Header and claims read as issued: HS256, exp seven days ahead.
  EXPECT_EQ(t.substr(0, t.find('.')), B64(kHs256));
  // The claims lie between the first and the last dot. In aa.bbb.c these are at 2 and 6, so 6 - 2
  // - 1 = 3 characters are taken from position 3.
  const std::string mid = t.substr(t.find('.') + 1, t.rfind('.') - t.find('.') - 1);
  // Decoding yields fewer bytes than there are base64 characters, so the segment's own length is
  // room enough; len then gives the real size.
  std::string claims(mid.size(), '\0');
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(claims.data()), claims.size(),
                              mid.data(), mid.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  claims.resize(len);
  // Reads the number behind the first colon, so this relies on exp being the first claim written.
  const long long exp = std::stoll(claims.substr(claims.find(':') + 1));
  // Seven days are 7 * 24 * 3600 = 604800 seconds; the tolerance of one second covers a clock tick
  // between issuing and checking.
  EXPECT_LE(std::llabs(exp - (static_cast<long long>(std::time(nullptr)) + 604800)), 1);
  EXPECT_NE(claims.find(R"("id":1,"username":"admin")"), std::string::npos) << claims;
}

TEST_F(Tokens, Verification) {
  const std::string good = Token(kHs256, Claims(60));
  std::string tampered = good;
  // A 32-byte signature takes 43 characters, and the last one has two unused low bits. Changing A
  // to B touches only those bits, so the case also needs the parser to refuse unused bits that are
  // not zero.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // An exp equal to the current second still passes, one second earlier does not. An id of 1.0
  // counts as 1, while 1.5, -1 and the text "1" are refused. Header and signature must both be
  // HS256: a correctly signed HS512 token under the same key fails.
  const struct {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"valid", good, true},
      {"current second", Token(kHs256, Claims(0)), true},
      {"id as float", Token(kHs256, Claims(60, R"("id":1.0,"username":"admin")")), true},
      {"empty", "", false},
      {"tampered signature", tampered, false},
      {"other key", Token(kHs256, Claims(60), "another-key"), false},
      {"HS512", Token(R"({"alg":"HS512","typ":"JWT"})", Claims(60), testsupport::kTestKey, true),
       false},
      {"HS512 header, HS256 mac", Token(R"({"alg":"HS512","typ":"JWT"})", Claims(60)), false},
      {"no exp", Token(kHs256, R"({"id":1,"username":"admin"})"), false},
      {"exp null", Token(kHs256, R"({"exp":null,"id":1,"username":"admin"})"), false},
      {"alg none", B64(R"({"alg":"none"})") + "." + B64(Claims(60)) + ".", false},
      {"alg none signed", Token(R"({"alg":"none"})", Claims(60)), false},
      {"no alg", Token(R"({"typ":"JWT"})", Claims(60)), false},
      {"RS256", Token(R"({"alg":"RS256"})", Claims(60)), false},
      {"HS256 header, HS512 mac", Token(kHs256, Claims(60), testsupport::kTestKey, true), false},
      {"expired", Token(kHs256, Claims(-1)), false},
      {"iat ahead", Token(kHs256, Claims(60, R"("iat":9999999999,"id":1,"username":"a")")), false},
      {"nbf ahead", Token(kHs256, Claims(60, R"("nbf":9999999999,"id":1,"username":"a")")), false},
      {"exp as text", Token(kHs256, R"({"exp":"9999999999","id":1,"username":"a"})"), false},
      {"no id", Token(kHs256, Claims(60, R"("username":"admin")")), false},
      {"id as text", Token(kHs256, Claims(60, R"("id":"1","username":"admin")")), false},
      {"negative id", Token(kHs256, Claims(60, R"("id":-1,"username":"admin")")), false},
      {"fractional id", Token(kHs256, Claims(60, R"("id":1.5,"username":"admin")")), false},
      {"no username", Token(kHs256, Claims(60, R"("id":1)")), false},
      {"username as number", Token(kHs256, Claims(60, R"("id":1,"username":5)")), false},
      {"claims not an object", Token(kHs256, "[1]"), false},
      {"two segments", B64(kHs256) + "." + B64(Claims(60)), false},
      {"four segments", good + ".x", false},
      {"bearer prefix", "Bearer " + good, false},
      {"bad base64", "!!." + good.substr(good.find('.') + 1), false},
  };
  for (const auto& c : cases) {
    auto r = ctx::ParseToken(c.token);
    EXPECT_EQ(r.Ok(), c.ok) << c.name << (r.Ok() ? "" : ": " + r.Failure().Text);
  }
  EXPECT_EQ(ctx::ParseToken("").Failure().Text, "token error");
}

TEST_F(Tokens, EmptyKeyRefused) {
  // The refusal must leave the stored key alone, since other tests in the process go on signing
  // with it.
  auto err = ctx::InitTokens("");
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text.find("jwt-key"), std::string::npos);
  EXPECT_TRUE(ctx::ParseToken(ctx::CreateToken(2, "b")).Ok());  // the old key stays
}

TEST_F(Tokens, PermissionHandlerSources) {
  const std::string good = ctx::CreateToken(5, "ops");
  // A header that is not empty decides alone: "garbage" is refused although the query holds a good
  // token. An empty header counts as absent and lets the query's token in. The header carries the
  // bare token, so a Bearer prefix makes it invalid.
  const struct {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {"header", "/x", {{"Authorization", good}}, true},
      {"query", "/x?token=" + good, {}, true},
      {"nothing", "/x", {}, false},
      {"bearer", "/x", {{"Authorization", "Bearer " + good}}, false},
      {"header wins", "/x?token=" + good, {{"Authorization", "garbage"}}, false},
      {"empty header falls back", "/x?token=" + good, {{"Authorization", ""}}, true},
      {"empty both", "/x?token=", {{"Authorization", ""}}, false},
  };
  for (const auto& c : cases) {
    auto g = Request("GET", c.target, c.headers);
    ctx::ReqCtx rc = ctx::NewReqCtxWithGin(*g);
    // A refusal comes back as a value and is not thrown; an empty result means the request may go
    // on.
    utils::Any err = ctx::PermissionHandler(rc);
    EXPECT_EQ(!err.HasValue(), c.ok) << c.name;
    if (c.ok) {
      ASSERT_TRUE(rc.LoginAccount) << c.name;
      EXPECT_EQ(rc.LoginAccount->Id, 5u);
      EXPECT_EQ(rc.LoginAccount->Username, "ops");
    } else {
      ASSERT_NE(err.Get<biz::BizError>(), nullptr) << c.name;
      EXPECT_EQ(err.Get<biz::BizError>()->Code(), 501);
      EXPECT_EQ(err.Get<biz::BizError>()->Error(), "token error");
      EXPECT_FALSE(rc.LoginAccount);
    }
  }
  auto g = Request("GET", "/x", {{"Authorization", good}});
  ctx::ReqCtx pub = ctx::NewReqCtxWithGin(*g);
  // A route that needs no token lets the request through and leaves the account unset, although
  // the header holds a good token.
  pub.WithNeedToken(false);
  EXPECT_FALSE(ctx::PermissionHandler(pub).HasValue());
  EXPECT_FALSE(pub.LoginAccount);
}

TEST_F(Tokens, EnrolmentTokensReachOnlyRoutesThatTakeThem) {
  const std::string enrol = ctx::CreateEnrolmentToken(6, "new");
  const std::string full = ctx::CreateToken(6, "new");
  // ParseToken accepts an enrolment token and merely marks it. Whether it may be used is decided
  // in PermissionHandler, by comparing that mark with the route's TakesEnrolmentToken.
  auto parsed = ctx::ParseToken(enrol);
  ASSERT_TRUE(parsed.Ok());
  EXPECT_TRUE(parsed->EnrolOnly);
  EXPECT_FALSE(ctx::ParseToken(full)->EnrolOnly);
  const time_t exp = std::time(nullptr) + 60;
  // Any "enrol" claim but false limits the token, so a claim of another type cannot widen it.
  const struct {
    const char* name;
    std::string token;
    bool takesEnrolment;
    bool ok;
  } cases[] = {
      {"enrolment token, enrolment route", enrol, true, true},
      {"enrolment token, other route", enrol, false, false},
      {"full token, enrolment route", full, true, true},
      {"full token, other route", full, false, true},
      {"claim 1",
       Token(R"({"alg":"HS256"})",
             R"({"id":6,"username":"new","enrol":1,"exp":)" + std::to_string(exp) + "}"),
       false, false},
      {"claim false",
       Token(R"({"alg":"HS256"})",
             R"({"id":6,"username":"new","enrol":false,"exp":)" + std::to_string(exp) + "}"),
       false, true},
  };
  for (const auto& c : cases) {
    auto g = Request("GET", "/x", {{"Authorization", c.token}});
    ctx::ReqCtx rc = ctx::NewReqCtxWithGin(*g);
    rc.TakesEnrolmentToken = c.takesEnrolment;
    utils::Any err = ctx::PermissionHandler(rc);
    EXPECT_EQ(!err.HasValue(), c.ok) << c.name;
    if (!c.ok) {
      ASSERT_NE(err.Get<biz::BizError>(), nullptr) << c.name;
      // This refusal has code 400 and its own text, unlike the 501 of a bad token, so a client can
      // tell that the token is good but one-time codes have yet to be enabled.
      EXPECT_EQ(err.Get<biz::BizError>()->Code(), 400) << c.name;
      EXPECT_EQ(err.Get<biz::BizError>()->Error(), "请先启用动态口令") << c.name;
      EXPECT_FALSE(rc.LoginAccount) << c.name;
    }
  }
}

// An access check that counts its runs, refuses account 9 and hides host 7 from the rest,
// as the service's own check does.
class CountingAccessCheck {
 public:
  CountingAccessCheck() {
    // The lambda keeps this, so the object must stay in place while requests run.
    ctx::SetAccessCheck([this](ctx::ReqCtx& rc) -> utils::Any {
      ++runs;
      // The account can be read without a null check because this runs only after the token was
      // accepted; the "bad token" case expects 0 runs.
      if (rc.LoginAccount->Id == 9) {
        // Leaves a mark that the test looks for in the finished context, to show that what a
        // refusing check sets is kept.
        if (!rc.LogInfo) rc.LogInfo = ctx::NewLogInfo("refused here");
        return biz::BizError(403, "no");
      }
      // Set only on acceptance, so a Scope in the finished context means that the check let the
      // request in.
      rc.Scope = std::make_shared<const perm::Scope>();
      if (rc.GinCtx->Param("machineId") == "7") rc.GinCtx->ReplaceParam("machineId", "hidden");
      return {};
    });
  }
  // Without this, later requests would call the lambda with a pointer to a destroyed object.
  ~CountingAccessCheck() { ctx::SetAccessCheck({}); }
  int runs = 0;
};

TEST_F(Tokens, HeadCheckAnswersThePipelineWithoutCheckingAgain) {
  const struct {
    const char* name;
    std::string token;
    const char* machineId;
    int checks;  // runs of the account check for the request
    std::string body;
    std::string seen;  // the id the handler read; empty when it did not run
    const char* logged;
  } cases[] = {
      {"allowed", ctx::CreateToken(5, "ops"), "3", 1, R"({"code":200,"msg":"success","data":"3"})",
       "3", ""},
      {"hidden host", ctx::CreateToken(5, "ops"), "7", 1,
       R"({"code":200,"msg":"success","data":"hidden"})", "hidden", ""},
      {"refused account", ctx::CreateToken(9, "nine"), "3", 1,
       R"({"code":403,"msg":"no","data":null})", "", "refused here"},
      {"bad token", "garbage", "3", 0, R"({"code":501,"msg":"token error","data":null})", "", ""},
  };
  std::string seen;
  const ctx::Route route([&seen](ctx::ReqCtx& rc) {
    seen = rc.GinCtx->Param("machineId");
    rc.ResData = seen;
  });
  for (const auto& c : cases) {
    // Each case runs with and without a head check before it, and both runs share one set of
    // expectations: checking early must change neither the answer nor the number of checks. A
    // fresh CountingAccessCheck starts the count at 0.
    for (const bool headFirst : {false, true}) {
      const std::string name = std::string(c.name) + (headFirst ? ", head checked" : "");
      CountingAccessCheck check;
      testsupport::LogCapture log;
      // Otherwise a refused request would show the id left by the run before it.
      seen.clear();
      auto g = Request("POST", "/x", {{"Authorization", c.token}});
      const std::vector<std::pair<std::string, std::string>> params{{"machineId", c.machineId}};
      g->SetParams(params);
      if (headFirst) {
        const ctx::HeadCheck& head = ctx::CheckHead(*g, route);
        // The head check must fail in just those cases where the handler will not run, which are
        // the ones with an empty expected id.
        EXPECT_EQ(head.Err.HasValue(), !c.seen.size()) << name;
        g->SetParams(params);  // the router sets the path's values again
      }
      // After a head check of host 7, machineId went from "7" to "hidden" and was then set back to
      // "7". The handler must still read "hidden" while the count stays at 1, so the route has to
      // apply the earlier result, replacement included, without calling the check again.
      route(*g);
      EXPECT_EQ(check.runs, c.checks) << name;
      EXPECT_EQ(g->ResponseBody(), c.body) << name;
      EXPECT_EQ(seen, c.seen) << name;
      ASSERT_TRUE(LastFinished()) << name;
      const auto& rc = *LastFinished();
      // Account 9 has a good token, so it stays in the context although it is refused; only the
      // garbage token leaves it null. Scope needs acceptance as well, so it is null in both of
      // these cases.
      EXPECT_EQ(rc.LoginAccount != nullptr, c.checks > 0) << name;
      EXPECT_EQ(rc.Scope != nullptr, !c.seen.empty()) << name;
      EXPECT_EQ(rc.LogInfo ? rc.LogInfo->Description : "", c.logged) << name;
    }
  }
}

}  // namespace
