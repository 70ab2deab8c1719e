/*
 * Builds the escaped forms of single bytes and UTF-8 sequences, either appended to the caller's
 * string or returned as a view of a literal. Nothing is kept between calls.
 */
#include "base/utils/escape.h"

#include "base/utils/utf8.h"

namespace utils {

void AppendHexByte(std::string& out, std::string_view prefix, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string_view BackslashEscape(unsigned char c, std::string_view chars) {
  // An empty result tells the caller to choose another form, as AppendString does with
  // AppendHexByte.
  if (chars.find(static_cast<char>(c)) == std::string_view::npos) return {};
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

std::size_t AppendPrintableUtf8(std::string& out, std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t len = Utf8Len(s, i);
  if (len == 0) {
    AppendHexByte(out, "\\x", c);
    // Taking just one byte lets a valid character right after a stray one survive.
    return 1;
  }
  // C1 controls are not printable: escaped like the other controls.
  if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
    AppendHexByte(out, "\\u00", static_cast<unsigned char>(s[i + 1]));
  } else {
    out.append(s, i, len);
  }
  return len;
}

}  // namespace utils
