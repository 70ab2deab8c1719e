/*
 * Checks which parts of an SQL text count as code and which are hidden in strings, quoted names
 * and comments. SqlCodeWords yields the words outside those parts, and Joined flattens them into
 * one string so that a row can state its expectation as plain text. Where a string ends depends on
 * the SqlEscapes rule, so one table runs the same text under three rules. SqlHasKeyword is then
 * tested as the question asked across those rules.
 */
#include "base/utils/sql_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using utils::SqlEscapes;

// Words are separated by exactly one space whatever stood between them in the SQL, and a text
// without code words gives an empty string.
std::string Joined(std::string_view sql, SqlEscapes escapes = SqlEscapes::AllQuotes) {
  std::string out;
  for (std::string_view w : utils::SqlCodeWords(sql, escapes)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

TEST(SqlCodeWords, SkipsWhatIsNotCode) {
  struct Case {
    // A view with an explicit length can carry a NUL: the row of 17 bytes has one after "# a", and
    // the word behind it counts as code again.
    std::string_view sql;
    std::string_view words;
  };
  const Case cases[] = {
      {"SELECT a, b2 FROM t", "SELECT a b2 FROM t"},
      {"select 'into' x", "select x"},
      {"select 'it''s into' x", "select x"},
      {"select 'a\\' into' x", "select x"},
      {"select \"a\"\"into\" x", "select x"},
      {"select \"a\\\" into\" x", "select x"},
      {"select `in``to` x", "select x"},
      {"select 1 -- into\nx", "select x"},
      {"select 1 --\tinto\nx", "select x"},
      {"select 1 --into", "select into"},
      {"select 1-- \rinto\nx", "select x"},
      {"select 1 # into\nx", "select x"},
      {"select 1 # a\rinto\nx", "select x"},
      {std::string_view("select 1 # a\0into", 17), "select into"},
      {"select /* into */ x", "select x"},
      {"select /*/ into */ x", "select x"},
      {"select /*+ into */ x", "select x"},
      {"select /* into", "select"},
      {"select /*! into */ x", "select into x"},
      {"select /*!50000into */ x", "select into x"},
      {"select /*M!100000 into */ x", "select into x"},
      {"select /*m! into */ x", "select into x"},
      {"select /*!50000 /* a */ into */ x", "select into x"},
      {"select /*! 'a */ into' */ x", "select x"},
      {"select 1 */ into", "select into"},
      {"select .5into, 1.5into, 1e5into, 1.e5into, 1e+5into, 1.5E-3into",
       "select into into into into into into"},
      {"select 1einto, 0x1into, 5into, a5into", "select einto x1into into a5into"},
      {"select @a, @`b`, @@c, t.d, _binary'x', N'y', 汉字 x", "select a c t d _binary N 汉字 x"},
      {"select 'open", "select"},
      {"select \"open", "select"},
      {"select `open", "select"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Joined(c.sql), c.words) << c.sql;
}

TEST(SqlCodeWords, BackslashesFollowTheEscapeRule) {
  struct Case {
    std::string_view sql;
    std::string_view all, single, none;
  };
  // In the first row a backslash that escapes keeps the string open up to the last quote, leaving
  // only select. Without escapes the string ends right after the backslash, into is code and the
  // rest is a comment. Backticks ignore backslashes under all three rules, and a doubled backslash
  // closes the string at the same place in each.
  const Case cases[] = {
      {"select 'a\\' into -- '", "select", "select", "select into"},
      {"select \"a\\\" into -- \"", "select", "select into", "select into"},
      {"select `a\\` into -- `", "select into", "select into", "select into"},
      {"select 'a\\\\' into", "select into", "select into", "select into"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Joined(c.sql, SqlEscapes::AllQuotes), c.all) << c.sql;
    EXPECT_EQ(Joined(c.sql, SqlEscapes::SingleQuotes), c.single) << c.sql;
    EXPECT_EQ(Joined(c.sql, SqlEscapes::None), c.none) << c.sql;
  }
}

TEST(SqlHasKeyword, UnderAnyEscapeRule) {
  struct Case {
    std::string_view sql;
    bool into;
  };
  // The keyword must be a whole word in any letter case. Underscore, $ and letters extend a word,
  // so into$ does not match, while the digits in 1.5INTO do not.
  const Case cases[] = {
      {"SELECT 1 INTO @x", true},
      {"SELECT 1 into@x", true},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", true},
      {"SELECT * FROM t iNtO DUMPFILE '/tmp/x'", true},
      {"SELECT 1/*!INTO @x*/", true},
      {"SELECT 1 /*!50000INTO @x*/", true},
      {"SELECT 1 /*M!100000 INTO @x*/", true},
      {"SELECT 1.5INTO @x", true},
      // Only some servers' sql_mode ends the string early; any of them counts.
      {"SELECT 'a\\' INTO @x -- '", true},
      {"SELECT \"a\\\" INTO @x -- \"", true},
      {"SELECT 'INTO' AS `into`, \"into\" x -- into\n# into\n/* into */", false},
      {"SELECT intox, xinto, _into, into_, into$, `into`", false},
      {"SELECT id FROM person", false},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::SqlHasKeyword(c.sql, "into"), c.into) << c.sql;
  EXPECT_TRUE(utils::SqlHasKeyword("select x FROM t", "from"));
  // A prefix of a word in the text is no match.
  EXPECT_FALSE(utils::SqlHasKeyword("select x FROM t", "fro"));
}

}  // namespace
