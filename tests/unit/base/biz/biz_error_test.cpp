/*
 * Checks which code and text the business assertions raise and which of them write to the log.
 * Caught turns a raised error into a value that can be compared, while LogCapture collects the log
 * lines of the same calls.
 */
#include "base/biz/biz_error.h"

#include <gtest/gtest.h>

#include <memory>

#include "../ctx/test_support.h"

namespace {

// An exception of another type passes through and fails the test; no exception at all records a
// failure and yields code 0.
template <class F>
biz::BizError Caught(F f) {
  try {
    f();
  } catch (const biz::BizError& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return biz::BizError(0, "");
}

TEST(BizError, CodesAndTexts) {
  EXPECT_EQ(biz::NewBizErr("x").Code(), 400);
  EXPECT_EQ(biz::NewBizErrCode(501, "token error").Code(), 501);
  EXPECT_EQ(biz::NewBizErrCode(501, "token error").Error(), "token error");
}

TEST(BizError, ErrIsNilLogsTheCauseAndRaisesTheMessage) {
  testsupport::LogCapture log;
  biz::ErrIsNil(utils::Err{}, "never");
  const utils::Err notFound(utils::Error{"record not found"});
  int line = 0;
  auto e = Caught([&] {
    // The log must name the line of the ErrIsNil call, which is the next one, so these two lines
    // have to stay adjacent.
    line = __LINE__ + 1;
    biz::ErrIsNil(notFound, "用户名或密码错误");
  });
  EXPECT_EQ(e.Code(), 400);
  EXPECT_EQ(e.Error(), "用户名或密码错误");
  const std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR] [" __FILE__ ":" + std::to_string(line) +
                      "] : 用户名或密码错误: record not found\n"),
            std::string::npos)
      << text;

  auto f = Caught([] { biz::ErrIsNil(utils::Err(utils::Error{"eof"}), "机器%d失败: %s", 3, "x"); });
  EXPECT_EQ(f.Error(), "机器3失败: x");
  EXPECT_NE(log.Text().find(" : 机器%d失败: %s: eof\n"), std::string::npos);  // verbatim in the log
}

TEST(BizError, OtherAssertions) {
  testsupport::LogCapture log;
  EXPECT_EQ(Caught([] {
              biz::ErrIsNilAppendErr(utils::Err(utils::Error{"permission denied"}),
                                     "读取目录失败: %s");
            }).Error(),
            "读取目录失败: permission denied");
  EXPECT_EQ(Caught([] { biz::IsTrue(false, "id=%d", 7); }).Error(), "id=7");
  EXPECT_EQ(Caught([] { biz::NotEmpty("", "名称不能为空"); }).Error(), "名称不能为空");
  // Without arguments the message is not treated as a format, so its percent signs survive.
  EXPECT_EQ(Caught([] { biz::NotNil(std::shared_ptr<int>(), "100% %s 不存在"); }).Error(),
            "100% %s 不存在");
  EXPECT_NO_THROW(biz::ErrIsNilAppendErr(utils::Err{}, "%s"));
  EXPECT_NO_THROW(biz::IsTrue(true, "x"));
  EXPECT_NO_THROW(biz::NotEmpty("a", "x"));
  EXPECT_NO_THROW(biz::NotNil(std::make_shared<int>(0), "x"));
  EXPECT_EQ(log.Text(), "");  // only ErrIsNil logs
}

}  // namespace
