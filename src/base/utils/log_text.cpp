#include "base/utils/log_text.h"

#include "base/utils/utf8.h"

namespace utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::string_view prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

void AppendEscapedLogText(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of plain ASCII are copied whole.
    std::size_t j = i;
    while (j < text.size()) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c < 0x20 || c >= 0x7F) break;
      ++j;
    }
    out.append(text, i, j - i);
    i = j;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendHex(out, "\\u00", c);
      }
      ++i;
      continue;
    }
    const std::size_t len = Utf8Len(text, i);
    if (len == 0) {
      AppendHex(out, "\\x", c);
      ++i;
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      AppendHex(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
}

std::string EscapeLogText(std::string_view text) {
  std::string out;
  AppendEscapedLogText(out, text);
  return out;
}

std::string CapLogText(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  std::string out(text.substr(0, Utf8Floor(text, cap)));
  out += "…(";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

}  // namespace utils
