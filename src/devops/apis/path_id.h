#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace apis {

/// A path parameter read as a signed decimal (an optional sign, digits only, within the
/// 64-bit range); none when it is not one. Callers apply their own range rule.
inline std::optional<std::int64_t> ParsePathId(std::string_view text) {
  std::string_view digits = text;
  // A leading "+" is a sign like "-"; it must still be followed by a digit.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

}  // namespace apis
