#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/biz/biz_error.h"

namespace apis::idcases {

struct IdCase {
  std::string text;
  std::optional<std::uint64_t> id;
};

/// The id a path parser gives for text, or none when it refuses the text; a refusal
/// must be BizError(400, refusal).
template <class Parse>
std::optional<std::uint64_t> IdOrRefused(Parse parse, const std::string& text,
                                         std::string_view refusal) {
  try {
    return parse(text);
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Error(), refusal) << text;
    EXPECT_EQ(e.Code(), 400) << text;
    return std::nullopt;
  }
}

/// The texts of a path id read as a signed decimal with zero refused. Negative numbers
/// keep their bits and fail later as unknown rows.
inline std::vector<IdCase> SignedNonZeroCases() {
  return {
      {"1", 1},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807ULL},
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
      {"99999999999999999999", std::nullopt},
  };
}

}  // namespace apis::idcases
