/*
 * Checks command line parsing, the database connection string and the failure text for a missing
 * config file. Parse runs the parser with /srv/app as base directory and then reads the path from
 * StartConfigParam, which is shared state, so it copies the path out before another case is
 * parsed.
 */
#include "base/config/config.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Parsed {
  config::CmdLine line;
  std::string path;
};

Parsed Parse(std::vector<const char*> args) {
  // Stands in as argv[0]; the usage text shows just its last part, devops.
  args.insert(args.begin(), "/opt/bin/devops");
  config::CmdLine line =
      config::ParseCmdLine(static_cast<int>(args.size()), args.data(), "/srv/app");
  return {line, config::StartConfigParam().ConfigFilePath};
}

const std::string kUsage =
    "Usage of devops:\n  -e string\n    \t配置文件路径，默认为可执行文件目录 (default "
    "\"./config.yml\")\n";

TEST(ParseCmdLine, PathMadeAbsolute) {
  struct Case {
    std::vector<const char*> args;
    const char* path;
  };
  // Relative paths are joined to /srv/app and normalised: ../b.yml gives /srv/b.yml. Flags end at
  // the first plain word or at --, so -zz after rest is no error.
  for (const Case& tc : {
           Case{{}, "/srv/app/config.yml"},
           Case{{"-e", "conf/a.yml"}, "/srv/app/conf/a.yml"},
           Case{{"-e=../b.yml"}, "/srv/b.yml"},
           Case{{"--e", "/etc/devops.yml"}, "/etc/devops.yml"},
           Case{{"-e", "/etc/x/../y.yml", "rest", "-zz"}, "/etc/y.yml"},
           Case{{"--", "-e", "x.yml"}, "/srv/app/config.yml"},
       }) {
    Parsed p = Parse(tc.args);
    EXPECT_FALSE(p.line.Exit);
    EXPECT_EQ(p.path, tc.path);
  }
}

TEST(ParseCmdLine, HelpAndErrors) {
  struct Case {
    std::vector<const char*> args;
    int status;
    std::string out, err;
  };
  // Help goes to Stdout with status 0, errors to Stderr with status 2. An unknown --port=1 is
  // reported as -port, without its value.
  for (const Case& tc : {
           Case{{"-h"}, 0, kUsage, ""},
           Case{{"--help"}, 0, kUsage, ""},
           Case{{"-x"}, 2, "", "flag provided but not defined: -x\n" + kUsage},
           Case{{"-e", "a.yml", "--port=1"},
                2,
                "",
                "flag provided but not defined: -port\n" + kUsage},
           Case{{"-e"}, 2, "", "flag needs an argument: -e\n" + kUsage},
       }) {
    Parsed p = Parse(tc.args);
    EXPECT_TRUE(p.line.Exit);
    EXPECT_EQ(p.line.Status, tc.status);
    EXPECT_EQ(p.line.Stdout, tc.out);
    EXPECT_EQ(p.line.Stderr, tc.err);
  }
}

TEST(Mysql, DsnKeepsTheQuestionMarkAndEscapesNothing) {
  config::Mysql m;
  m.Username = "u";
  m.Password = "p:@/?";
  m.Host = "db:3307";
  m.Dbname = "devops";
  EXPECT_EQ(m.Dsn(), "u:p:@/?@tcp(db:3307)/devops?");
}

TEST(Config, LoadGivesAFreshRecord) {
  auto missing = config::Load("/nonexistent.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Failure().Text, "open /nonexistent.yml: no such file or directory");
}

}  // namespace
