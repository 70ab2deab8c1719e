/*
 * Compares the JSON of result envelopes with exact text, so key order and an explicit null for
 * missing data both count. Success wraps strings and described structs alike.
 */
#include "base/model/result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "base/model/login_account.h"
#include "base/model/page_param.h"

namespace {

TEST(Result, Envelopes) {
  const struct {
    model::Result r;
    const char* json;
    bool success;
  } cases[] = {
      {model::Success({}), R"({"code":200,"msg":"success","data":null})", true},
      {model::Success(std::string("ok")), R"({"code":200,"msg":"success","data":"ok"})", true},
      {model::Success(model::LoginAccount{1, "admin"}),
       R"({"code":200,"msg":"success","data":{"id":1,"username":"admin"}})", true},
      {model::Success(model::PageParam{}),
       R"({"code":200,"msg":"success","data":{"pageNum":1,"pageSize":10}})", true},
      {model::Error(400, "用户名或密码错误"),
       R"({"code":400,"msg":"用户名或密码错误","data":null})", false},
      {model::Error(501, "token error"), R"({"code":501,"msg":"token error","data":null})", false},
      {model::ServerError(), R"({"code":500,"msg":"server error","data":null})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.ToJson(), c.json);
    EXPECT_EQ(c.r.IsSuccess(), c.success);
  }
}

TEST(Result, UnwritableDataGivesEmptyTextAndANotice) {
  // Text still buffered from earlier output would otherwise land in the capture and break the
  // exact comparison.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  // JSON has no form for NaN, so the data cannot be written; the whole envelope becomes empty
  // text, not one with null data.
  const std::string json = model::Success(std::nan("")).ToJson();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "data转json错误\n");
  EXPECT_EQ(json, "");
}

}  // namespace
