/*
 * Compares the text that Sprintf and Quote return with fixed expectations. The rows cover text,
 * number and error arguments, width and precision, and the markers Sprintf writes into its result
 * when an argument is missing, of the wrong type or left over.
 */
#include "base/utils/sprintf.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(Sprintf, Verbs) {
  const utils::Error err{"permission denied"};
  // Each got is computed while the array is being built, so an exception from one call ends the
  // test before a row is compared.
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {utils::Sprintf("读取目录失败: %s", "x"), "读取目录失败: x"},
      {utils::Sprintf("读取目录失败: %s", err), "读取目录失败: permission denied"},
      {utils::Sprintf("%d-%d", 12, -3), "12--3"},
      {utils::Sprintf("%v|%v|%v|%v", 7, "t", 2.5, true), "7|t|2.5|true"},
      {utils::Sprintf("%v", err), "permission denied"},
      {utils::Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {utils::Sprintf("%q", "\xc2\x85 \xc3\xa9 \xff"), R"("\u0085 é \xff")"},
      {utils::Sprintf("%f", 1.5), "1.500000"},
      {utils::Sprintf("%.2f", 3.14159), "3.14"},
      {utils::Sprintf("100%%"), "100%"},
      {utils::Sprintf("no directives"), "no directives"},
      {utils::Sprintf("%5d|%-4s|%03d", 42, "ab", 7), "   42|ab  |007"},
      {utils::Sprintf("%d"), "%!d(MISSING)"},
      {utils::Sprintf("%d", "abc"), "%!d(string=abc)"},
      {utils::Sprintf("%s", 5), "%!s(int=5)"},
      {utils::Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {utils::Sprintf("%v", utils::Err{}), "<nil>"},
      {utils::Sprintf("%s", std::runtime_error("boom")), "boom"},
      {utils::Sprintf("%d", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, QuoteEscapesControlAndBadBytes) {
  // The tab gets its short escape, 0x01 and the stray 0xff become \x pairs, and the valid
  // multi-byte character stays readable.
  EXPECT_EQ(utils::Quote("中\t\x01\xff"), "\"中\\t\\x01\\xff\"");
}

}  // namespace
