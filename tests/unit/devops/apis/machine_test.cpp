#include "devops/apis/machine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/biz/biz_error.h"
#include "base/web/context.h"

namespace apis {
namespace {

// The id a path text gives, or none when it answers "machineId错误".
std::optional<std::uint64_t> Parse(const std::string& text) {
  try {
    return ParseMachineId(text);
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Error(), "machineId错误");
    EXPECT_EQ(e.Code(), 400);
    return std::nullopt;
  }
}

TEST(MachineIdTest, ParsesSignedDecimalAndRefusesZero) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"1", 1},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807ULL},
      // Negative numbers keep their bits and fail later as unknown hosts.
      {"-1", 18446744073709551615ULL},
      {"-9223372036854775808", 9223372036854775808ULL},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"+0", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text), c.id) << "text: \"" << c.text << "\"";
  }
}

TEST(MachineIdTest, ReadsThePathParameter) {
  web::Context g(nullptr, "GET", "/api/machines/12/top");
  g.SetParams({{"other", "5"}, {"machineId", "12"}});
  EXPECT_EQ(GetMachineId(g), 12u);
  g.SetParams({{"other", "5"}});
  EXPECT_THROW(GetMachineId(g), biz::BizError);
}

}  // namespace
}  // namespace apis
