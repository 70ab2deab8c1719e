/*
 * Pins down how bytes are walked as UTF-8. Utf8Next classifies what stands at an offset and says
 * how many bytes it covers, and Utf8Len is checked against it on the same inputs. ToValidUtf8 and
 * IsValidUtf8 share one table of whole texts, and Utf8Floor is tested for where a text may be
 * shortened.
 */
#include "base/utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using utils::Utf8Step;

struct StepCase {
  std::string in;
  Utf8Step::Kind kind;
  std::size_t len;
};

// A cut sequence could still become a character if more bytes followed; a bad one could not,
// whatever came next.
TEST(Utf8Next, TellsCharactersBadPartsAndCutSequences) {
  // For a bad part, len counts the lead byte and the continuation bytes that still fitted: F0 9F
  // 98 before an "a" gives 3, but E0 80 AF gives 1, since 80 may not follow E0. Some literals are
  // split in two because a hex escape would otherwise swallow the following "a" as another digit.
  const StepCase cases[] = {
      // Every length, at its lowest and highest code point.
      {"a", Utf8Step::Char, 1},
      {std::string("\0", 1), Utf8Step::Char, 1},
      {"\x7F", Utf8Step::Char, 1},
      {"\xC2\x80", Utf8Step::Char, 2},
      {"\xDF\xBF", Utf8Step::Char, 2},
      {"\xE0\xA0\x80", Utf8Step::Char, 3},
      {"\xEF\xBF\xBF", Utf8Step::Char, 3},
      {"\xED\x9F\xBF", Utf8Step::Char, 3},  // just below the surrogates
      {"\xF0\x90\x80\x80", Utf8Step::Char, 4},
      {"\xF4\x8F\xBF\xBF", Utf8Step::Char, 4},  // U+10FFFF
      {"\xE4\xBD\xA0rest", Utf8Step::Char, 3},
      // Stray and impossible bytes.
      {"\x80", Utf8Step::Bad, 1},
      {"\xBF", Utf8Step::Bad, 1},
      {"\xFE", Utf8Step::Bad, 1},
      {"\xFF", Utf8Step::Bad, 1},
      // Overlongs.
      {"\xC0\xAF", Utf8Step::Bad, 1},
      {"\xC1\xBF", Utf8Step::Bad, 1},
      {"\xE0\x80\xAF", Utf8Step::Bad, 1},
      {"\xE0\x9F\xBF", Utf8Step::Bad, 1},
      {"\xF0\x80\x80\xAF", Utf8Step::Bad, 1},
      {"\xF0\x8F\xBF\xBF", Utf8Step::Bad, 1},
      // Surrogates.
      {"\xED\xA0\x80", Utf8Step::Bad, 1},
      {"\xED\xBF\xBF", Utf8Step::Bad, 1},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", Utf8Step::Bad, 1},
      {"\xF5\x80\x80\x80", Utf8Step::Bad, 1},
      {"\xF7\xBF\xBF\xBF", Utf8Step::Bad, 1},
      // A lead byte and the continuation bytes that fitted it, then a wrong byte.
      {"\xC3"
       "a",
       Utf8Step::Bad, 1},
      {"\xE4\xBD"
       "a",
       Utf8Step::Bad, 2},
      {"\xF0\x9F\x98"
       "a",
       Utf8Step::Bad, 3},
      {"\xF0\x9F\xC3\xA9", Utf8Step::Bad, 2},
      // Cut off by the end of the text.
      {"\xC3", Utf8Step::Cut, 1},
      {"\xE4", Utf8Step::Cut, 1},
      {"\xE4\xBD", Utf8Step::Cut, 2},
      {"\xF0\x9F", Utf8Step::Cut, 2},
      {"\xF0\x9F\x98", Utf8Step::Cut, 3},
  };
  for (const StepCase& c : cases) {
    const Utf8Step step = utils::Utf8Next(c.in, 0);
    EXPECT_EQ(step.kind, c.kind) << testing::PrintToString(c.in);
    EXPECT_EQ(step.len, c.len) << testing::PrintToString(c.in);
    // Bad and cut both give length 0, so a caller that must tell them apart needs Utf8Next.
    EXPECT_EQ(utils::Utf8Len(c.in, 0), c.kind == Utf8Step::Char ? c.len : 0)
        << testing::PrintToString(c.in);
  }
}

TEST(Utf8Next, StepsFromTheMiddleOfATextItsEndCounts) {
  // Offset 2 starts a three-byte character with one byte missing, hence Cut. Offset 3 is a
  // continuation byte, which can start nothing, hence Bad.
  const std::string s = "ab\xE4\xBD";
  EXPECT_EQ(utils::Utf8Next(s, 1).kind, Utf8Step::Char);
  EXPECT_EQ(utils::Utf8Next(s, 2).kind, Utf8Step::Cut);
  EXPECT_EQ(utils::Utf8Next(s, 3).kind, Utf8Step::Bad);
}

TEST(ToValidUtf8, ReplacesEachByteThatStartsNoCharacter) {
  const std::string fffd(utils::kUtf8Replacement);
  // Replacement goes by byte, not by part: the cut E4 BD is one step of length 2 for Utf8Next, yet
  // becomes two replacement characters here.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xE4\xBD\xA0ok", "\xE4\xBD\xA0ok"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF\xFEok", fffd + fffd + "ok"},
      {"a\xE4\xBD", "a" + fffd + fffd},      // a character cut off by the end
      {"\xC0\xAF", fffd + fffd},             // an overlong slash
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utils::ToValidUtf8(in), want) << testing::PrintToString(in);
    // Text is valid exactly when the repair leaves it as it was, so the want column serves both
    // functions.
    EXPECT_EQ(utils::IsValidUtf8(in), in == want) << testing::PrintToString(in);
  }
}

TEST(Utf8Floor, CutsOnACharacterBoundary) {
  const std::string e = "\xC3\xA9";             // two bytes
  const std::string han = "\xE4\xBD\xA0";       // three bytes
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    std::string in;
    std::size_t max;
    std::size_t want;
  };
  // The result is the largest length up to max that splits no character. In "ab" + han + "x" the
  // three bytes of han end at 5, so max 3 and 4 both fall back to 2. Stepping back must stop for
  // bytes that form no character, or the run of 80 bytes would be cut shorter than max for
  // nothing.
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 5, 3},
      {"abcde", 5, 5},
      {"abcdef", 5, 5},
      {"abcd" + e, 5, 4},
      {"abc" + e, 5, 5},
      {"ab" + han + "x", 3, 2},
      {"ab" + han + "x", 4, 2},
      {"ab" + han + "x", 5, 5},
      {"a" + face + "b", 2, 1},
      {"a" + face + "b", 4, 1},
      {"a" + face + "b", 5, 5},
      {face, 0, 0},
      // Bytes that are no UTF-8 are cut where max says.
      {"ab\x80\x80\x80\x80\x80", 5, 5},
      {"ab\xE4\xBD"
       "cd",
       3, 3},
      {"a\xED\xA0\x80", 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::Utf8Floor(c.in, c.max), c.want)
        << testing::PrintToString(c.in) << " / " << c.max;
  }
}

}  // namespace
