/*
 * Checks that database id text becomes a signed 64-bit number, with 0 for malformed text and the
 * nearest limit for numbers out of range.
 */
#include "devops/apis/db.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace apis {
namespace {

TEST(ParseDbId, DecimalIntegersClampedToTheRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string_view text;
    std::int64_t want;
  } cases[] = {
      {"1", 1},
      {"+42", 42},
      {"-7", -7},
      {"007", 7},
      {"", 0},
      {"+", 0},
      {"abc", 0},
      {"12a", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1.5", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"99999999999999999999x", 0},
  };
  // Malformed text wins over clamping: a long run of nines gives kMax, but the same kind of run
  // ending in "x" gives 0.
  for (const auto& c : cases) EXPECT_EQ(ParseDbId(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace apis
