/*
 * Pins the text of operation log entries: the message of a successful request, that of a failed
 * one, and the whole line LogHandler writes. Finished builds a context in the state it has after
 * its handler ran, so the formatting functions can be called without running a handler. Values
 * from outside must come out with control characters escaped and long texts cut.
 */
#include "base/ctx/log_handler.h"

#include <gtest/gtest.h>

#include "base/biz/biz_error.h"
#include "test_support.h"

namespace {

using testsupport::LogCapture;
using testsupport::Request;

// With kJsonFieldNames set, the member names appear unchanged as JSON keys in the expected log
// text.
struct Form {
  std::string Sql;
  int Type = 0;
  static constexpr bool kJsonFieldNames = true;
};
BOOST_DESCRIBE_STRUCT(Form, (), (Sql, Type))

ctx::ReqCtx Finished(web::Context& g, const char* description, utils::Any reqParam,
                     utils::Any err = {}, bool logResp = false, utils::Any resData = {}) {
  ctx::ReqCtx rc = ctx::NewReqCtxWithGin(g);
  auto li = std::make_shared<ctx::LogInfo>();
  li->Description = description;
  li->LogResp = logResp;
  rc.LogInfo = li;
  rc.ReqParam = std::move(reqParam);
  rc.ResData = std::move(resData);
  rc.Err = std::move(err);
  // A fixed duration, which the success messages show as 12ms and the error messages leave out.
  rc.timed = 12;
  return rc;
}

TEST(OperationLog, Messages) {
  auto g = Request("POST", "/api/x?pageNum=1");
  // An int64 zero is what the pipeline presets for "no parameter", so it prints no arrow line; an
  // empty text is dropped too. NaN cannot be written as JSON, so its arrow stays with nothing
  // behind it.
  const struct {
    const char* name;
    ctx::ReqCtx rc;
    std::string want;
  } cases[] = {
      {"no params", Finished(*g, "用户登录", std::int64_t{0}), "用户登录 ->12ms"},
      {"text param", Finished(*g, "用户登录", std::string("path: /etc")),
       "用户登录 ->12ms\n--> \"path: /etc\""},
      {"empty text", Finished(*g, "d", std::string()), "d ->12ms"},
      {"record", Finished(*g, "d", Form{"select 1", 2}),
       "d ->12ms\n--> {\"Sql\":\"select 1\",\"Type\":2}"},
      {"resp logged", Finished(*g, "d", {}, {}, true, std::vector<int>{1}), "d ->12ms\n<-- [1]"},
      {"resp blank", Finished(*g, "d", {}, {}, true, {}), "d ->12ms"},
      {"resp not asked", Finished(*g, "d", {}, {}, false, 3), "d ->12ms"},
      {"unwritable param", Finished(*g, "d", std::nan("")), "d ->12ms\n--> "},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx::getLogMsg(c.rc), c.want) << c.name;

  // An error value that is neither a known error type nor a text adds no line: the int64 5 leaves
  // just the description.
  const struct {
    const char* name;
    ctx::ReqCtx rc;
    std::string want;
  } errors[] = {
      {"business", Finished(*g, "删除机器", std::string("3"), biz::NewBizErr("该机器不存在")),
       "删除机器\n--> \"3\"\n<-e errCode: 400, errMsg: 该机器不存在"},
      {"token", Finished(*g, "删除机器", std::int64_t{0}, biz::NewBizErrCode(501, "token error")),
       "删除机器\n<-e errCode: 501, errMsg: token error"},
      {"other", Finished(*g, "d", {}, std::int64_t{5}), "d"},
  };
  for (const auto& c : errors) EXPECT_EQ(ctx::getErrMsg(c.rc, c.rc.Err), c.want) << c.name;

  // A stack trace follows the message of a fault or a raised text, so only the beginning is
  // compared; rfind from position 0 can match nowhere else.
  auto fault = Finished(*g, "d", {}, utils::Error{"boom"});
  EXPECT_EQ(ctx::getErrMsg(fault, fault.Err).rfind("d\n<-e errMsg: boom\n", 0), 0u);
  auto text = Finished(*g, "d", {}, std::string("raised"));
  EXPECT_EQ(ctx::getErrMsg(text, text.Err).rfind("d\n<-e errMsg: raised\n", 0), 0u);
}

TEST(OperationLog, OutsideTextIsEscapedAndCapped) {
  auto g = Request("GET", "/api/x");
  const std::string name(61440, 'u');
  // A text is cut after 4096 bytes and followed by its full size. In the field case the added
  // escape byte makes 61441 bytes; it lies beyond the cut, so it is counted but not shown.
  const std::string capped = std::string(4096, 'u') + "…(61440 bytes)";
  const struct {
    const char* name;
    ctx::ReqCtx rc;
    std::string want;
  } cases[] = {
      {"long text", Finished(*g, "用户登录", name), "用户登录 ->12ms\n--> \"" + capped + "\""},
      {"each field", Finished(*g, "d", Form{name + "\x1b", 1}),
       "d ->12ms\n--> {\"Sql\":\"" + capped.substr(0, 4096) + "…(61441 bytes)\",\"Type\":1}"},
      // JSON leaves DEL and the C1 controls alone; the log does not.
      {"controls", Finished(*g, "d", std::string("path: /a\x7f\xc2\x9b")),
       "d ->12ms\n--> \"path: /a\\u007f\\u009b\""},
      {"response", Finished(*g, "d", {}, {}, true, name), "d ->12ms\n<-- \"" + capped + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx::getLogMsg(c.rc), c.want) << c.name;

  // Parameter and error text both hold a line break. Each must be written as a backslash and an n,
  // or the rest would start a line that reads like an entry of its own.
  auto business = Finished(*g, "执行数据库查询语句", std::string("select \nfoo"),
                           biz::NewBizErr("查询失败: Error 1064: near 'foo\n2024-01-01 [INFO]'"));
  EXPECT_EQ(ctx::getErrMsg(business, business.Err),
            "执行数据库查询语句\n--> \"select \\nfoo\"\n<-e errCode: 400, errMsg: 查询失败: Error "
            "1064: near 'foo\\n2024-01-01 [INFO]'");
  auto fault = Finished(*g, "d", {}, utils::Error{"line one\nline two\x1b"});
  EXPECT_EQ(
      ctx::getErrMsg(fault, fault.Err).rfind("d\n<-e errMsg: line one\\nline two\\u001b\n", 0), 0u);
}

TEST(OperationLog, LinesAndFields) {
  auto g = Request("GET", "/api/machines/3/files?pageNum=2");
  {
    LogCapture log;
    auto rc = Finished(*g, "d", {});
    // Without LogInfo nothing is written, even though the request failed.
    rc.LogInfo = nullptr;
    rc.Err = biz::NewBizErr("x");
    ctx::LogHandler(rc);
    EXPECT_EQ(log.Text(), "");
  }
  {
    LogCapture log;
    auto rc = Finished(*g, "查看文件", {});
    // The account shows up as uid and uname in front of the method and path; the query part
    // ?pageNum=2 is left out.
    rc.LoginAccount = std::make_shared<model::LoginAccount>(model::LoginAccount{7, "admin"});
    EXPECT_FALSE(ctx::LogHandler(rc).HasValue());
    const std::string text = log.Text();
    EXPECT_NE(text.find(" [INFO] [log_handler.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find("] [uid=7] [uname=admin] [GET=/api/machines/3/files] : 查看文件 ->12ms\n"),
              std::string::npos)
        << text;
  }
  {
    LogCapture log;
    // An error moves the entry from INFO to ERROR, and with no account set the line has no uid
    // field.
    auto rc = Finished(*g, "查看文件", {}, biz::NewBizErrCode(501, "token error"));
    ctx::LogHandler(rc);
    const std::string text = log.Text();
    EXPECT_NE(text.find(" [ERROR] ["), std::string::npos) << text;
    EXPECT_EQ(text.find("uid="), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "] [GET=/api/machines/3/files] : 查看文件\n<-e errCode: 501, errMsg: token error\n"),
        std::string::npos)
        << text;
  }
  {
    // The path of the request is outside input too.
    auto forged =
        Request("GET", "/api/machines/3%0A2024-01-01%2000:00:00.000%20[INFO]%1B[2J/files");
    // The path is logged in decoded form, so %0A and %1B turn into a line break and an escape byte
    // that have to be escaped again.
    LogCapture log;
    auto rc = Finished(*forged, "查看文件", {});
    ctx::LogHandler(rc);
    const std::string text = log.Text();
    EXPECT_NE(
        text.find("] [GET=/api/machines/3\\n2024-01-01 00:00:00.000 [INFO]\\u001b[2J/files] : "
                  "查看文件 ->12ms\n"),
        std::string::npos)
        << text;
    // The sole line break is the last byte, which shows that the entry stayed in one piece.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  }
}

}  // namespace
