#include "devops/apis/machine_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/biz/biz_error.h"

namespace apis {
namespace {

// The id a path text gives, or none when it answers "fileId错误".
std::optional<std::uint64_t> Parse(const std::string& text) {
  try {
    return ParseMachineFileId(text);
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Error(), "fileId错误");
    EXPECT_EQ(e.Code(), 400);
    return std::nullopt;
  }
}

TEST(MachineFileIdTest, DecimalOrRefused) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"1", 1},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      // Negative numbers keep their bits and fail later as unknown roots.
      {"-1", 18446744073709551615ULL},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace apis
