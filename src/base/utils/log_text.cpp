/*
 * Escaping is one forward pass that alternates between copying a run of printable ASCII and
 * handling the byte or UTF-8 sequence that ended the run. Capping is separate and escapes nothing.
 */
#include "base/utils/log_text.h"

#include "base/utils/escape.h"
#include "base/utils/utf8.h"

namespace utils {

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
    if (c >= 0x80) {
      // The result is how many input bytes were consumed, so it must be at least 1 for the loop to
      // advance.
      i += AppendPrintableUtf8(out, text, i);
      continue;
    }
    if (const std::string_view e = BackslashEscape(c, "\n\r\t"); !e.empty()) {
      out += e;
    } else {
      AppendHexByte(out, "\\u00", c);
    }
    ++i;
  }
}

std::string EscapeLogText(std::string_view text) {
  std::string out;
  AppendEscapedLogText(out, text);
  return out;
}

// The cap bounds the kept text, not the result: 5000 bytes with cap 4096 keep at most 4096, then
// gain "…(5000 bytes)".
std::string CapLogText(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  std::string out(text.substr(0, Utf8Floor(text, cap)));
  out += "…(";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

}  // namespace utils
