/*
 * Runs handlers through ctx::Route and checks the JSON answer, the context the after-interceptors
 * receive, and the log. Apart from the case without a router context, a test builds a request that
 * has no connection, calls the route on it and reads the answer back from the web context. The
 * finished context comes from LastFinished, where an observer leaves a copy. That copy and the
 * loggers' target are shared by the process, so a test must look at its own request before the
 * next one runs.
 */
#include "base/ctx/req_ctx.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/biz/biz_error.h"
#include "test_support.h"

// Outside any anonymous namespace and not inlined, so the trace can name it.
[[gnu::noinline]] void PipelineTestFaultyLookup(ctx::ReqCtx& rc) {
  // Calling at(5) on an empty vector throws std::out_of_range from inside the library, so the
  // trace has to lead through library code to this function.
  std::vector<int> v;
  rc.ResData = v.at(5);
}

namespace {

using testsupport::LastFinished;
using testsupport::LogCapture;
using testsupport::Request;

struct Api {
  // Lets a test tell that a refused request never reached Hello.
  int calls = 0;
  void Hello(ctx::ReqCtx& rc) {
    ++calls;
    rc.ResData = std::string("hi");
  }
  // Const, unlike Hello, so routes are built from both kinds of member function.
  void Who(ctx::ReqCtx& rc) const {
    rc.ResData = rc.LoginAccount ? rc.LoginAccount->Username : std::string("nobody");
  }
};

class Pipeline : public testing::Test {
 protected:
  // Signing needs the key that EnsurePipeline installs; the member initialiser for wired runs at
  // construction, before SetUp.
  void SetUp() override { token = ctx::CreateToken(9, "ops"); }
  std::unique_ptr<web::Context> Authed(std::string target) {
    return Request("GET", std::move(target), {{"Authorization", token}});
  }
  // Wired before the capture starts, since wiring points the loggers at stderr.
  bool wired = (testsupport::EnsurePipeline(), true);
  std::string token;
  LogCapture log;
};

TEST_F(Pipeline, Answers) {
  // The HTTP status is 200 in all of these cases, and the code in the body tells success from
  // failure. A BizError passes its own code and text on, while the other raised values become 500
  // with a fixed text that does not reveal the cause.
  const struct {
    const char* name;
    ctx::HandlerFunc fn;
    const char* body;
  } cases[] = {
      {"nothing set", [](ctx::ReqCtx&) {}, R"({"code":200,"msg":"success","data":null})"},
      {"data", [](ctx::ReqCtx& rc) { rc.ResData = std::vector<int>{1}; },
       R"({"code":200,"msg":"success","data":[1]})"},
      {"data then business error",
       [](ctx::ReqCtx& rc) {
         // Data set before the error is dropped: the answer carries null, not "half".
         rc.ResData = std::string("half");
         throw biz::NewBizErr("该机器不存在");
       },
       R"({"code":400,"msg":"该机器不存在","data":null})"},
      {"explicit code", [](ctx::ReqCtx&) { throw biz::NewBizErrCode(501, "token error"); },
       R"({"code":501,"msg":"token error","data":null})"},
      {"fault", [](ctx::ReqCtx&) { throw std::logic_error("boom"); },
       R"({"code":500,"msg":"server error","data":null})"},
      {"raised text", [](ctx::ReqCtx&) { throw "plain text"; },
       R"({"code":500,"msg":"server error","data":null})"},
      {"raised int", [](ctx::ReqCtx&) { throw 42; },
       R"({"code":500,"msg":"server error","data":null})"},
      {"unwritable data", [](ctx::ReqCtx& rc) { rc.ResData = std::nan(""); },
       R"({"code":500,"msg":"server error","data":null})"},
      {"data in pieces",
       [](ctx::ReqCtx& rc) {
         // The pieces win over ResData, so the 5 does not appear. They are joined as they stand,
         // which lets a split fall inside an object.
         rc.ResData = 5;
         rc.ResJsonPieces = {"[{\"a\"", ":1}", "]"};
       },
       R"({"code":200,"msg":"success","data":[{"a":1}]})"},
      {"data in pieces then business error",
       [](ctx::ReqCtx& rc) {
         rc.ResJsonPieces = {"[]"};
         throw biz::NewBizErr("查询失败: x");
       },
       R"({"code":400,"msg":"查询失败: x","data":null})"},
  };
  for (const auto& c : cases) {
    auto g = Authed("/x");
    ctx::Route(c.fn)(*g);
    EXPECT_EQ(g->StatusCode(), 200) << c.name;
    EXPECT_EQ(g->ResponseBody(), c.body) << c.name;
  }
  // The answer to the NaN case says only "server error", so the log has to name the cause.
  EXPECT_NE(log.Text().find("] : json: unsupported value: NaN\n"), std::string::npos) << log.Text();
}

TEST_F(Pipeline, PublicRouteIgnoresTheToken) {
  Api api;
  auto g = Authed("/x");
  // A good token is sent on purpose: a public route leaves the account unset even then.
  ctx::Route(&Api::Who, api).Public()(*g);
  EXPECT_EQ(g->ResponseBody(), R"({"code":200,"msg":"success","data":"nobody"})");
  ASSERT_TRUE(LastFinished());
  EXPECT_FALSE(LastFinished()->LoginAccount);

  auto h = Request("GET", "/x");
  // Here the handler object is passed by pointer, above by reference; both must work.
  ctx::Route(&Api::Who, &api).Public()(*h);
  EXPECT_EQ(h->ResponseBody(), R"({"code":200,"msg":"success","data":"nobody"})");
}

TEST_F(Pipeline, TokenRouteSetsTheAccount) {
  auto api = std::make_shared<Api>();
  auto g = Authed("/x");
  ctx::Route(&Api::Who, api)(*g);
  EXPECT_EQ(g->ResponseBody(), R"({"code":200,"msg":"success","data":"ops"})");
}

TEST_F(Pipeline, RefusedTokenSkipsTheHandlerButNotTheAfterInterceptors) {
  Api api;
  auto g = Request("GET", "/x");
  // Cleared so that a copy left by an earlier request cannot satisfy the check below.
  LastFinished().reset();
  ctx::Route(&Api::Hello, api).Log("打招呼")(*g);
  EXPECT_EQ(api.calls, 0);
  EXPECT_EQ(g->ResponseBody(), R"({"code":501,"msg":"token error","data":null})");
  ASSERT_TRUE(LastFinished());
  ASSERT_NE(LastFinished()->Err.Get<biz::BizError>(), nullptr);
  EXPECT_EQ(LastFinished()->Err.Get<biz::BizError>()->Code(), 501);
  EXPECT_NE(log.Text().find("[GET=/x] : 打招呼\n<-e errCode: 501, errMsg: token error\n"),
            std::string::npos)
      << log.Text();
}

TEST_F(Pipeline, AfterInterceptorsSeeTheFinishedContext) {
  auto g = Authed("/x");
  ctx::Route([](ctx::ReqCtx& rc) {
    rc.ReqParam = std::string("p");
    rc.ResData = 5;
  }).Log("d")(*g);
  // This is a copy, but its GinCtx still points at g, which must therefore outlive these checks.
  const auto& rc = *LastFinished();
  EXPECT_EQ(rc.GinCtx, g.get());
  EXPECT_EQ(rc.ReqParam.Text(), "p");
  ASSERT_NE(rc.ResData.Get<int>(), nullptr);
  EXPECT_EQ(*rc.ResData.Get<int>(), 5);
  EXPECT_FALSE(rc.Err.HasValue());
  ASSERT_TRUE(rc.LoginAccount);
  EXPECT_EQ(rc.LoginAccount->Id, 9u);
  ASSERT_TRUE(rc.LogInfo);
  EXPECT_EQ(rc.LogInfo->Description, "d");
}

TEST_F(Pipeline, HandlerPresetsAndTiming) {
  auto g = Authed("/x");
  ctx::Route([](ctx::ReqCtx& rc) {
    // ReqParam starts as an int64 zero and not as an empty value, whereas ResData starts empty.
    EXPECT_EQ(*rc.ReqParam.Get<std::int64_t>(), 0);
    EXPECT_FALSE(rc.ResData.HasValue());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  })(*g);
  EXPECT_GE(LastFinished()->timed, 20);
  auto h = Authed("/x");
  ctx::Route([](ctx::ReqCtx&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw biz::NewBizErr("x");
  })(*h);
  // The duration is recorded only when the handler returns normally: at least 5 ms passed here,
  // yet the throw leaves timed at 0.
  EXPECT_EQ(LastFinished()->timed, 0);
}

TEST_F(Pipeline, DownloadSendsNoEnvelope) {
  auto g = Authed("/x");
  // Download sets noRes, which keeps the JSON envelope out of the body. The file name is sent
  // twice, once quoted as it is and once percent-encoded, where the space becomes %20.
  ctx::Route([](ctx::ReqCtx& rc) { rc.Download("bytes", "a b.txt"); })(*g);
  EXPECT_EQ(g->ResponseBody(), "bytes");
  EXPECT_EQ(g->ResponseHeader("Content-Disposition"),
            "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt");
  EXPECT_EQ(g->ResponseHeader("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(LastFinished()->noRes);
}

TEST_F(Pipeline, NoRouterContext) {
  ctx::ReqCtx rc;
  bool ran = false;
  // With no web context there is nothing to answer to, so the function is not run and the failure
  // is kept in Err and logged.
  rc.Handle([&](ctx::ReqCtx&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(rc.Err.Text(), "ginContext == nil");
  EXPECT_NE(rc.Err.Get<utils::Error>(), nullptr);
  EXPECT_NE(log.Text().find("] : ginContext == nil\n"), std::string::npos) << log.Text();
}

TEST_F(Pipeline, FaultIsLoggedWithATraceToTheThrower) {
  auto g = Authed("/machines/3/top?x=1");
  ctx::Route(PipelineTestFaultyLookup).Log("获取机器top信息")(*g);
  EXPECT_EQ(g->ResponseBody(), R"({"code":500,"msg":"server error","data":null})");
  const std::string text = log.Text();
  const std::string head =
      "[uid=9] [uname=ops] [GET=/machines/3/top] : 获取机器top信息\n<-e errMsg: ";
  // Later searches start at this position, so the names they find belong to this entry's message
  // and trace and not to text before it.
  const auto at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  // This name comes from the wording libstdc++ gives a failed at(), so the check is tied to that
  // library.
  EXPECT_NE(text.find("vector::_M_range_check", at), std::string::npos) << text;
  const auto thrower = text.find("PipelineTestFaultyLookup(ctx::ReqCtx&)", at);
  EXPECT_NE(thrower, std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR] ["), std::string::npos);
}

}  // namespace
