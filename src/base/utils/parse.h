#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace utils {

/// The whole text as an integer of type T in the given base: digits only, with a leading
/// '-' for signed types; no '+', no blanks, nothing after the digits. None when the text
/// is not one or the value is beyond T. Callers apply their own range rule.
template <std::integral T>
std::optional<T> ParseInt(std::string_view text, int base = 10) {
  T value{};
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(text.data(), last, value, base);
  if (text.empty() || ec != std::errc() || end != last) return std::nullopt;
  return value;
}

/// As ParseInt, but a leading '+' is taken as a sign too (still followed by a digit).
template <std::integral T>
std::optional<T> ParseSignedInt(std::string_view text, int base = 10) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return ParseInt<T>(text, base);
}

}  // namespace utils
