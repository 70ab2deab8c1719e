/*
 * Checks ParseInt and ParseSignedInt, which turn a whole string into an integer or give nullopt.
 * One table runs both on the same input, and further tests cover the limits of the requested type
 * and other bases.
 */
#include "base/utils/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

struct Case {
  std::string in;
  std::optional<std::int64_t> plain;    // ParseInt
  // Differs from plain in the "+5" row alone: ParseSignedInt takes one leading plus, ParseInt
  // takes none.
  std::optional<std::int64_t> signed_;  // ParseSignedInt
};

TEST(ParseInt, TakesWholeDecimalsWithinTheType) {
  const auto none = std::nullopt;
  // No part of the input may be left over: spaces, a suffix, a fraction or a second sign give
  // nullopt, as does one step past either limit.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"-7", -7, -7},
      {"007", 7, 7},
      {"+5", none, 5},
      {"+", none, none},
      {"-", none, none},
      {"+-5", none, none},
      {"++5", none, none},
      {"", none, none},
      {" 5", none, none},
      {"5 ", none, none},
      {"5x", none, none},
      {"1.5", none, none},
      {"0x10", none, none},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", none, none},
      {"-9223372036854775809", none, none},
      {"99999999999999999999999", none, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::ParseInt<std::int64_t>(c.in), c.plain) << c.in;
    EXPECT_EQ(utils::ParseSignedInt<std::int64_t>(c.in), c.signed_) << c.in;
  }
}

TEST(ParseInt, KeepsToTheRangeOfTheTypeAsked) {
  EXPECT_EQ(utils::ParseInt<unsigned>("65535"), 65535u);
  EXPECT_EQ(utils::ParseInt<unsigned>("-1"), std::nullopt);
  // This is 2^32, one more than a 32-bit unsigned holds; it must not wrap to 0.
  EXPECT_EQ(utils::ParseInt<unsigned>("4294967296"), std::nullopt);
  EXPECT_EQ(utils::ParseInt<std::uint64_t>("18446744073709551615"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(utils::ParseInt<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(utils::ParseInt<int>("2147483648"), std::nullopt);
  EXPECT_EQ(utils::ParseSignedInt<int>("+2147483647"), 2147483647);
}

TEST(ParseInt, ReadsOtherBases) {
  EXPECT_EQ(utils::ParseInt<std::int64_t>("ff", 16), 255);
  EXPECT_EQ(utils::ParseInt<std::int64_t>("-FF", 16), -255);
  EXPECT_EQ(utils::ParseInt<std::int64_t>("17", 8), 15);
  EXPECT_EQ(utils::ParseInt<std::int64_t>("8", 8), std::nullopt);
  // With base 16 the digits stand alone: a 0x prefix is refused.
  EXPECT_EQ(utils::ParseInt<std::int64_t>("0x1", 16), std::nullopt);
}

}  // namespace
