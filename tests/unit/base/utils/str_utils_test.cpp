#include "base/utils/str_utils.h"

#include <gtest/gtest.h>

#include <optional>

namespace utils {
namespace {

// Two Chinese characters then "ab": 8 bytes, 4 characters.
const std::string kMixed =
    "\xe4\xb8\xad\xe6\x96\x87"
    "ab";

TEST(StrLen, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::int64_t len;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {kMixed, 4},
      {"a\xff"
       "b",
       3},                       // an invalid byte is one character
      {"\xe4\xb8", 2},           // a cut sequence: each byte alone
      {"\xc0\xaf", 2},           // overlong form
      {"\xed\xa0\x80", 3},       // surrogate
      {"\xf0\x9f\x98\x80!", 2},  // four-byte sequence
  };
  for (const auto& c : cases) EXPECT_EQ(StrLen(c.text), c.len) << c.text;
}

TEST(StrTrim, RemovesOnlySpaces) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"}, {"\ta ", "\ta"}, {" a\n", "a\n"}, {"    ", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StrTrim(c.in), c.out) << c.in;
}

TEST(SubString, ClampsAndCountsCharacters) {
  struct Case {
    std::string text;
    std::int64_t begin, end;
    std::optional<std::string> out;  // none: fails
  } cases[] = {
      {kMixed, 1, 3,
       "\xe6\x96\x87"
       "a"},
      {"abc", -5, 99, "abc"},
      {"abc", 5, 9, ""},
      {"abc", 1, 1, ""},
      {"abc", 2, 1, std::nullopt},
      {"abc", 0, -1, std::nullopt},
      {"a\xff"
       "b",
       1, 2, "\xff"},
  };
  for (const auto& c : cases) {
    auto r = SubString(c.text, c.begin, c.end);
    if (c.out) {
      ASSERT_TRUE(r.Ok()) << c.text << " " << c.begin << ":" << c.end;
      EXPECT_EQ(*r, *c.out);
    } else {
      EXPECT_FALSE(r.Ok()) << c.text << " " << c.begin << ":" << c.end;
    }
  }
  EXPECT_EQ(SubString("abc", 2, 1).Failure().Text,
            "substring bounds out of range [2:1] with length 3");
}

TEST(UnicodeIndex, CharacterPositionOfFirstMatch) {
  struct Case {
    std::string text, part;
    std::int64_t at;
  } cases[] = {
      {kMixed, "b", 3},   {kMixed, "\xe6\x96\x87", 1},
      {"abcabc", "c", 2}, {"abc", "x", -1},
      {"abc", "", 0},     {"", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeIndex(c.text, c.part), c.at) << c.text;
}

using Values = std::map<std::string, std::string>;

TEST(ReverStrTemplate, ReadsValues) {
  struct Case {
    std::string tmpl, text;
    Values want;
  } cases[] = {
      {"Tasks:{total} total,{run} running",
       "Tasks: 95 total,   1 running",
       {{"total", "95"}, {"run", "1"}}},
      {"cpuRate:{cpuRate}%,memRate:{memRate}%,sysLoad:{sysLoad}\n",
       "cpuRate:12.5%,memRate:40%,sysLoad:0.10 0.20 0.30\n",
       {{"cpuRate", "12.5"}, {"memRate", "40"}, {"sysLoad", "0.10 0.20 0.30"}}},
      // Ends with a placeholder: the value runs to the end of the text.
      {"name: {name}", "name:  the rest of it  ", {{"name", "the rest of it"}}},
      // Positions count characters on both sides.
      {"\xe5\x90\x8d:{n} \xe4\xb8\xaa", "\xe5\x90\x8d: 7 \xe4\xb8\xaa", {{"n", "7"}}},
      // A later placeholder of the same name wins.
      {"{a},{a}", "1,2", {{"a", "2"}}},
  };
  for (const auto& c : cases) {
    Values got;
    EXPECT_EQ(ReverStrTemplate(c.tmpl, c.text, got), std::nullopt) << c.tmpl;
    EXPECT_EQ(got, c.want) << c.tmpl;
  }
}

TEST(ReverStrTemplate, Failures) {
  struct Case {
    std::string tmpl, text, error;
    Values kept;
  } cases[] = {
      {"no placeholder", "no placeholder", R"(template "no placeholder" has no "}")", {}},
      {"a}{b", "a}{b", R"(template "a}{b" has a "}" before its first "{")", {}},
      {"x:{x} y:{y} z", "x:1 y:2", R"(text "y:2" has no "z" after the value of "y")", {{"x", "1"}}},
      // The anchor occurs before the place where the value should start.
      {"long prefix {v} end",
       "end",
       R"(text "end" has "end" before the value of "v" can start)",
       {}},
      // A line break in the template must meet one in the text.
      {"a:{a}\nb:{b}", "a:1 b:2", R"(text "a:1 b:2" has no "\nb:" after the value of "a")", {}},
  };
  for (const auto& c : cases) {
    Values got;
    auto err = ReverStrTemplate(c.tmpl, c.text, got);
    ASSERT_TRUE(err.has_value()) << c.tmpl;
    EXPECT_EQ(err->Text, c.error);
    EXPECT_EQ(got, c.kept) << c.tmpl;
  }
}

}  // namespace
}  // namespace utils

namespace {

TEST(Redacted, MasksEveryOccurrenceOfTheSecret) {
  struct Case {
    std::string text, secret, want;
  };
  const Case cases[] = {
      {"Access denied for user 'u' (using pw)", "pw", "Access denied for user 'u' (using ***)"},
      {"pwpw and pw", "pw", "****** and ***"},
      {"nothing here", "pw", "nothing here"},
      {"as it is", "", "as it is"},
      {"a*b", "*", "a***b"},  // the mask holds the secret: no endless loop
      {"", "pw", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::Redacted(c.text, c.secret), c.want) << c.text;
}

}  // namespace
