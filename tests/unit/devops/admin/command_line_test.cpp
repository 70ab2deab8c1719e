/*
 * Checks that the role option is taken out of the command words wherever it stands, and that bad
 * options give an Invalid error with a fixed text.
 */
#include "devops/admin/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

utils::Result<admin::Invocation> Parse(std::vector<const char*> words) {
  // The parser takes an argv style list, so a program name must come first. The vector is a copy,
  // which leaves the table row unchanged.
  words.insert(words.begin(), "devops-admin");
  return admin::ParseInvocation(static_cast<int>(words.size()), words.data());
}

TEST(AdminCommandLine, RoleOption) {
  struct Case {
    std::vector<const char*> words;
    std::string role, error;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"account", "add", "ann"}, "", "", {"account", "add", "ann"}},
      {{"account", "add", "ann", "--role", "viewer"}, "viewer", "", {"account", "add", "ann"}},
      {{"--role=operator", "account", "add", "ann"}, "operator", "", {"account", "add", "ann"}},
      {{"account", "add", "ann", "--role"}, "", "flag needs an argument: --role", {}},
      {{"account", "add", "ann", "-r", "viewer"}, "", "unknown option: -r", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = Parse(c.words);
    EXPECT_EQ(parsed ? "" : parsed.Failure().Text, c.error) << c.words.size();
    // A refused row has no value to read, so the loop moves on before the checks below.
    if (!c.error.empty()) {
      EXPECT_TRUE(parsed.Failed(utils::ErrorKind::Invalid)) << c.error;
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.Value().Role, c.role);
    EXPECT_EQ(parsed.Value().Words, c.rest);
  }
}

}  // namespace
