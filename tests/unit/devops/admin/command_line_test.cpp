#include "devops/admin/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

utils::Result<admin::Invocation> Parse(std::vector<const char*> words) {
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
    const auto inv = Parse(c.words);
    EXPECT_EQ(inv ? "" : inv.Failure().Text, c.error) << c.words.size();
    if (!c.error.empty()) {
      EXPECT_TRUE(inv.Failed(utils::ErrorKind::Invalid)) << c.error;
      continue;
    }
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv.Value().Role, c.role);
    EXPECT_EQ(inv.Value().Words, c.rest);
  }
}

TEST(AdminCommandLine, ConfigPathAndHelp) {
  struct Case {
    std::vector<const char*> words;
    std::string config, error;
    bool help = false;
  };
  const Case cases[] = {
      {{"account", "list"}, "./config.yml", ""},
      {{"-e", "/etc/d.yml", "account", "list"}, "/etc/d.yml", ""},
      {{"account", "list", "--e=/x.yml"}, "/x.yml", ""},
      {{"-h"}, "./config.yml", "", true},
      {{"account", "list", "-e"}, "", "flag needs an argument: -e"},
      {{"-e=", "account", "list"}, "", "flag needs an argument: -e"},
      {{"-h", "--bogus"}, "", "unknown option: --bogus"},
  };
  for (const Case& c : cases) {
    const auto inv = Parse(c.words);
    if (!c.error.empty()) {
      ASSERT_FALSE(inv) << c.error;
      EXPECT_EQ(inv.Failure().Text, c.error);
      EXPECT_EQ(inv.Failure().Kind, utils::ErrorKind::Invalid);
      continue;
    }
    ASSERT_TRUE(inv) << inv.Failure().Text;
    EXPECT_EQ(inv.Value().ConfigPath, c.config);
    EXPECT_EQ(inv.Value().Help, c.help) << c.config;
  }
}

}  // namespace
