/*
 * Checks the building blocks for escaping text: one byte as hex after a chosen prefix, the short
 * backslash forms, and one UTF-8 character at a time. Each table row gives an input and the exact
 * text wanted.
 */
#include "base/utils/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(EscapeTest, HexByte) {
  const struct {
    std::string_view prefix;
    unsigned char c;
    std::string want;
  } cases[] = {
      {"\\x", 0x00, "\\x00"},
      {"\\x", 0x7F, "\\x7f"},
      {"\\u00", 0x1B, "\\u001b"},
      {"", 0xFF, "ff"},
  };
  for (const auto& c : cases) {
    // Starts with some text to show that the function appends and does not overwrite.
    std::string out = "<";
    utils::AppendHexByte(out, c.prefix, c.c);
    EXPECT_EQ(out, "<" + c.want) << c.want;
  }
}

TEST(EscapeTest, BackslashEscapeOnlyForTheNamedCharacters) {
  constexpr std::string_view kAll = "\"\\\a\b\f\n\r\t\v";
  const struct {
    char c;
    std::string_view chars;
    std::string_view want;
  } cases[] = {
      {'"', kAll, "\\\""},
      {'\\', kAll, "\\\\"},
      {'\a', kAll, "\\a"},
      {'\b', kAll, "\\b"},
      {'\f', kAll, "\\f"},
      {'\n', kAll, "\\n"},
      {'\r', kAll, "\\r"},
      {'\t', kAll, "\\t"},
      {'\v', kAll, "\\v"},
      {'\n', "\n\r\t", "\\n"},
      // Not named: left to the caller's own rule.
      {'"', "\n\r\t", ""},
      {'\a', "\"\\\n", ""},
      {'a', kAll, ""},
      {'\x1b', kAll, ""},
      {'\0', kAll, ""},
  };
  for (const auto& c : cases) {
    // An empty result means there is no short form. '\0' is not among kAll, as a view of a literal
    // leaves out its terminator.
    EXPECT_EQ(utils::BackslashEscape(static_cast<unsigned char>(c.c), c.chars), c.want)
        << static_cast<int>(c.c);
  }
}

TEST(EscapeTest, PrintableUtf8) {
  const struct {
    std::string text;
    std::string want;
    std::size_t took;
  } cases[] = {
      {"é!", "é", 2},
      {"中文", "中", 3},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 4},
      {"\xC2\x85x", "\\u0085", 2},  // NEL, a C1 control
      {"\xC2\x9F", "\\u009f", 2},
      {"\xC2\xA0", "\xC2\xA0", 2},  // no-break space is printable
      {"\xFF", "\\xff", 1},
      {"\x80z", "\\x80", 1},
      {"\xE4\xB8", "\\xe4", 1},      // cut off by the end
      {"\xC0\xAF", "\\xc0", 1},      // overlong
      {"\xED\xA0\x80", "\\xed", 1},  // a surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    // The count says how far to move on. C2 85 is one valid character, so both bytes are taken and
    // U+0085 is escaped; in the cut-off E4 B8 only E4 is taken.
    EXPECT_EQ(utils::AppendPrintableUtf8(out, c.text, 0), c.took) << c.want;
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
