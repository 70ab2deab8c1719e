#include "base/utils/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeLogText, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain text /etc/hosts", "plain text /etc/hosts"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"\x01\x1f\x7f", "\\u0001\\u001f\\u007f"},
      // C1 controls written as UTF-8, and the neighbours that are not controls.
      {"\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f"},
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"中文路径：日志", "中文路径：日志"},
      {"😀", "😀"},
      // Bytes that start no UTF-8 sequence, among them a raw 8-bit CSI.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xe4\xb8", "\\xe4\\xb8"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      // A backslash stays, so an escaped entry reads the same when escaped again.
      {"C:\\temp \\n", "C:\\temp \\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::EscapeLogText(c.in), c.want) << c.in;
    EXPECT_EQ(utils::EscapeLogText(c.want), c.want) << c.in;
  }
}

TEST(EscapeLogText, AppendsToWhatIsThere) {
  std::string out = "head ";
  utils::AppendEscapedLogText(out, "x\ny");
  EXPECT_EQ(out, "head x\\ny");
}

TEST(CapLogText, Table) {
  const std::string han = "汉";  // three bytes
  const struct {
    std::string in;
    std::size_t cap;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…(5 bytes)"},
      // A character the cut would split is left out whole.
      {"ab" + han, 4, "ab…(5 bytes)"},
      {"a" + han + "b", 4, "a" + han + "…(5 bytes)"},
      {han + han, 4, han + "…(6 bytes)"},
      {"😀😀", 5, "😀…(8 bytes)"},
      // Stray continuation bytes are cut where the cap says.
      {"ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80…(7 bytes)"},
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80…(6 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::CapLogText(c.in, c.cap), c.want) << c.in;

  const std::string big(61440, 'u');
  EXPECT_EQ(utils::CapLogText(big), std::string(4096, 'u') + "…(61440 bytes)");
  EXPECT_EQ(utils::CapLogText(std::string(4096, 'u')), std::string(4096, 'u'));
}

}  // namespace
