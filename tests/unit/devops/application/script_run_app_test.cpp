#include "devops/application/script_run_app.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KeptOutput, CutsOnACharacterBoundary) {
  const std::string e = "\xC3\xA9";             // é, two bytes
  const std::string han = "\xE4\xBD\xA0";       // 你, three bytes
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde"},
      {"abcd" + e, 5, "abcd"},
      {"abc" + e, 5, "abc" + e},
      {"ab" + han + "x", 4, "ab"},
      {"ab" + han + "x", 5, "ab" + han},
      {"a" + face + "b", 4, "a"},
      {"a" + face + "b", 5, "a" + face},
      // Bytes that are no UTF-8 are cut where the bound says.
      {"ab\x80\x80\x80\x80\x80", 5, "ab\x80\x80\x80"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(application::KeptOutput(c.in, c.max), c.want) << c.in << " / " << c.max;
  }
}

}  // namespace
