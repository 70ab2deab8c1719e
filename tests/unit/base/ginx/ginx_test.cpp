/*
 * Drives the request and response helpers on requests built by testsupport::Request and reads back
 * the status, headers and body they leave there. Answers share one JSON envelope of code, msg and
 * data. Reading helpers raise a biz::BizError on bad input, and ErrorRes turns such an error into
 * the envelope, as the binding test does in full. Where a log line is checked, the LogCapture is
 * created before the call that writes it.
 */
#include "base/ginx/ginx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "../ctx/test_support.h"
#include "base/model/result.h"

namespace {

using testsupport::LogCapture;
using testsupport::Request;

struct LoginForm {
  std::string Username;
  std::string Password;
};
// Makes the members visible to the JSON decoder by name. Keys match them without regard to case:
// the table below sends both USERNAME and password.
BOOST_DESCRIBE_STRUCT(LoginForm, (), (Username, Password))

TEST(Ginx, SuccessRes) {
  auto g = Request("GET", "/x");
  EXPECT_FALSE(ginx::SuccessRes(*g, utils::Any(std::vector<int>{1, 2})));
  EXPECT_EQ(g->StatusCode(), 200);
  EXPECT_EQ(g->ResponseHeader("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(g->ResponseBody(), R"({"code":200,"msg":"success","data":[1,2]})");

  auto bad = Request("GET", "/x");
  // NaN has no JSON form, so encoding fails. Nothing may have been written by then, which leaves
  // the caller free to send an error answer instead.
  const utils::Err err = ginx::SuccessRes(*bad, utils::Any(std::nan("")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "json: unsupported value: NaN");
  EXPECT_FALSE(bad->Written());
}

TEST(Ginx, SuccessResAroundPiecesMatchesTheWholeDatum) {
  // The cuts fall in the middle of an object and before a comma: the pieces are joined as they
  // are, with no separators added, and only the whole has to be valid JSON.
  const std::vector<std::string> pieces = {"[{\"a\":", "\"x\"}", ",{}", "]"};
  auto whole = Request("GET", "/x");
  ASSERT_FALSE(ginx::SuccessRes(*whole, utils::Any(utils::json::RawJson{"[{\"a\":\"x\"},{}]"})));
  auto g = Request("GET", "/x");
  ginx::SuccessRes(*g, pieces);
  EXPECT_EQ(g->StatusCode(), 200);
  EXPECT_EQ(g->ResponseHeader("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(g->ResponseBody(), R"({"code":200,"msg":"success","data":[{"a":"x"},{}]})");
  EXPECT_EQ(g->ResponseBody(), whole->ResponseBody());
}

TEST(Ginx, ErrorResByKind) {
  const struct {
    // Any raised value is accepted. Only business errors show their own code and text to the
    // client; the others become a plain 500 "server error".
    utils::Any err;
    const char* body;
    const char* logged;  // nullptr: no line
  } cases[] = {
      {biz::NewBizErr("该机器不存在"), R"({"code":400,"msg":"该机器不存在","data":null})", nullptr},
      {biz::NewBizErrCode(501, "token error"), R"({"code":501,"msg":"token error","data":null})",
       nullptr},
      {utils::Error{"dial tcp: refused"}, R"({"code":500,"msg":"server error","data":null})",
       "dial tcp: refused"},
      {std::string("raised text"), R"({"code":500,"msg":"server error","data":null})",
       "raised text"},
      {std::int64_t{42}, R"({"code":500,"msg":"server error","data":null})", "42"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto g = Request("GET", "/x");
    ginx::ErrorRes(*g, c.err);
    EXPECT_EQ(g->StatusCode(), 200);
    EXPECT_EQ(g->ResponseBody(), c.body);
    // The detail hidden from the client has to be in the log: "dial tcp: refused" is answered as
    // "server error" but logged in full. Business errors leave no line.
    const std::string text = log.Text();
    if (c.logged == nullptr) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find("[ERROR] ["), std::string::npos) << text;
      EXPECT_NE(text.find(std::string("] : ") + c.logged + "\n"), std::string::npos) << text;
    }
  }
}

TEST(Ginx, BindJsonAndValid) {
  const struct {
    std::string body;
    bool tooLarge;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"USERNAME":"admin","password":"p"})", false, nullptr},
      {"{}", false, nullptr},
      {"", false, "json: empty body"},
      {"{bad", false, nullptr},
      {R"({"username":5})", false,
       "json: cannot unmarshal number 5 into field username of type string"},
      {"", true, "request body too large"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The two cases with an empty body differ only in the tooLarge flag, which has to win over the
    // "empty body" error.
    auto g = Request("POST", "/login", {}, c.body, c.tooLarge);
    LoginForm f;
    // For broken JSON the parser's exact wording is left open, and only the "json: " prefix is
    // checked.
    const bool malformed = c.body == "{bad";
    if (c.error == nullptr && !malformed) {
      ginx::BindJsonAndValid(*g, f);
      EXPECT_EQ(g->StatusCode(), 200);
      if (c.body != "{}") {
        EXPECT_EQ(f.Username, "admin");
      }
      continue;
    }
    try {
      ginx::BindJsonAndValid(*g, f);
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const biz::BizError& e) {
      EXPECT_EQ(g->StatusCode(), 400);
      EXPECT_EQ(e.Code(), 400);
      if (c.error) {
        EXPECT_EQ(e.Error(), c.error);
      }
      if (malformed) {
        EXPECT_EQ(e.Error().rfind("json: ", 0), 0u) << e.Error();
      }
      // The envelope goes out with the 400 status.
      ginx::ErrorRes(*g, e);
      EXPECT_EQ(g->StatusCode(), 400);
      EXPECT_EQ(g->ResponseBody(), model::Error(400, e.Error()).ToJson());
    }
  }
}

// The default 7 stands in for a missing or empty value, and the first of repeated values wins. An
// encoded plus sign is accepted (%2B5 gives 5), but a leading space is not. Both ends of the
// 64-bit range parse; one past the upper end is an error and is not clamped.
TEST(Ginx, QueryInt) {
  const struct {
    const char* target;
    std::int64_t want;  // when no error
    bool error;
  } cases[] = {
      {"/x", 7, false},
      {"/x?n=", 7, false},
      {"/x?n=12&n=3", 12, false},
      {"/x?n=-5", -5, false},
      {"/x?n=%2B5", 5, false},
      {"/x?n=0", 0, false},
      {"/x?n=9223372036854775807", 9223372036854775807LL, false},
      {"/x?n=-9223372036854775808", INT64_MIN, false},
      {"/x?n=9223372036854775808", 0, true},
      {"/x?n=abc", 0, true},
      {"/x?n=1a", 0, true},
      {"/x?n=%201", 0, true},
      {"/x?n=-", 0, true},
      {"/x?n=1.5", 0, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto g = Request("GET", c.target);
    if (!c.error) {
      EXPECT_EQ(ginx::QueryInt(*g, "n", 7), c.want) << c.target;
      continue;
    }
    try {
      ginx::QueryInt(*g, "n", 7);
      ADD_FAILURE() << c.target;
    } catch (const biz::BizError& e) {
      EXPECT_EQ(e.Error(), "query param not int");
      // The client gets the short text, while the parse detail goes to the log only.
      EXPECT_NE(log.Text().find(" : query param not int: strconv.Atoi: parsing "),
                std::string::npos)
          << log.Text();
    }
  }
}

// Negative numbers become 0 before the change to unsigned; otherwise -3 would turn into a huge id.
// Text that is not a number still raises, so 0 does not hide a malformed id.
TEST(Ginx, QueryIdIsZeroUnlessPositive) {
  const struct {
    const char* target;
    std::uint64_t want;
  } cases[] = {
      {"/x", 0},
      {"/x?id=", 0},
      {"/x?id=0", 0},
      {"/x?id=-3", 0},
      {"/x?id=-9223372036854775808", 0},
      {"/x?id=1", 1},
      {"/x?id=%2B42", 42},
      {"/x?id=9223372036854775807", 9223372036854775807ULL},
  };
  for (const auto& c : cases) {
    auto g = Request("GET", c.target);
    EXPECT_EQ(ginx::QueryId(*g, "id"), c.want) << c.target;
  }
  LogCapture log;
  auto g = Request("GET", "/x?id=abc");
  try {
    ginx::QueryId(*g, "id");
    ADD_FAILURE() << "abc";
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Error(), "query param not int");
  }
}

TEST(Ginx, GetPageParam) {
  auto g = Request("GET", "/x");
  auto p = ginx::GetPageParam(*g);
  EXPECT_EQ(p.PageNum, 1);
  EXPECT_EQ(p.PageSize, 10);
  auto h = Request("GET", "/x?pageNum=-2&pageSize=0");
  // Values that are given come back unchanged, even -2 and 0; the defaults 1 and 10 apply only to
  // missing ones.
  p = ginx::GetPageParam(*h);
  EXPECT_EQ(p.PageNum, -2);
  EXPECT_EQ(p.PageSize, 0);
}

TEST(Ginx, Download) {
  auto g = Request("GET", "/x");
  // The length 3 is explicit because the body holds a zero byte, at which a plain C string would
  // end after "a".
  ginx::Download(*g, std::string("a\0b", 3), "my file.txt");
  EXPECT_EQ(g->StatusCode(), 200);
  EXPECT_EQ(g->ResponseHeader("Content-Type"), "application/octet-stream");
  EXPECT_EQ(g->ResponseHeader("Content-Disposition"),
            "attachment; filename=\"my file.txt\"; filename*=UTF-8''my%20file.txt");
  EXPECT_EQ(g->ResponseBody(), std::string("a\0b", 3));
}

// The quoted form puts one underscore for each non-ASCII character, whatever its byte count, and
// escapes quotes and backslashes. The filename* form percent-encodes the UTF-8 bytes: "é😀" gives
// two underscores in the first and six encoded bytes in the second.
TEST(Ginx, AttachmentHeaderCarriesBothForms) {
  const struct {
    std::string name, header;
  } cases[] = {
      {"a.txt", "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt"},
      {"报告 \"q\"\\.txt",
       "attachment; filename=\"__ \\\"q\\\"\\\\.txt\"; "
       "filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%22q%22%5C.txt"},
      // Control characters go from both forms: no header can be split.
      {"a\r\nSet-Cookie: x\t\x7f.txt",
       "attachment; filename=\"aSet-Cookie: x.txt\"; filename*=UTF-8''aSet-Cookie%3A%20x.txt"},
      {"!#$&+-.^_`|~", "attachment; filename=\"!#$&+-.^_`|~\"; filename*=UTF-8''!#$&+-.^_`|~"},
      {"a;b=c,d'e(f)*%",
       "attachment; filename=\"a;b=c,d'e(f)*%\"; "
       "filename*=UTF-8''a%3Bb%3Dc%2Cd%27e%28f%29%2A%25"},
      {"é😀", "attachment; filename=\"__\"; filename*=UTF-8''%C3%A9%F0%9F%98%80"},
      {"", "attachment; filename=\"\"; filename*=UTF-8''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ginx::AttachmentHeader(c.name), c.header) << c.name;
}

}  // namespace
