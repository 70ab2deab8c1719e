/*
 * Feeds connection strings to orm::ParseDsn and compares either every parsed part or the exact
 * error text. One table holds accepted strings, including those that rely on defaults, and the
 * other malformed ones. The second test also makes sure that no error message repeats the
 * password.
 */
#include "base/orm/dsn.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseDsn, ReadsEveryPart) {
  struct Case {
    std::string text, user, password, host;
    unsigned port;
    std::string db, charset;
    bool parseTime;
    std::string loc;
    std::vector<std::string> unknown;
  };
  // Parts left out take defaults: port 3306, charset utf8mb4, parseTime false and loc UTC. An IPv6
  // host loses its brackets, so "[::1]:3307" gives "::1" and 3307.
  const Case cases[] = {
      {"root:secret@tcp(127.0.0.1:3306)/devops?charset=utf8&parseTime=True&loc=Local",
       "root",
       "secret",
       "127.0.0.1",
       3306,
       "devops",
       "utf8",
       true,
       "Local",
       {}},
      // The password keeps its '@' and ':'; the address starts at the last "@tcp(".
      {"u:p@ss:w@rd@tcp(db.example:4406)/x?",
       "u",
       "p@ss:w@rd",
       "db.example",
       4406,
       "x",
       "utf8mb4",
       false,
       "UTC",
       {}},
      {"u:a@tcp(b@tcp(h:1)/d", "u", "a@tcp(b", "h", 1, "d", "utf8mb4", false, "UTC", {}},
      {"u@tcp(h)/d", "u", "", "h", 3306, "d", "utf8mb4", false, "UTC", {}},
      {"u:@tcp([::1]:3307)/d?loc=UTC", "u", "", "::1", 3307, "d", "utf8mb4", false, "UTC", {}},
      {"u:p@tcp(h:3306)/d?timeout=5s&&charset=utf8mb4,utf8&collation=x&flag",
       "u",
       "p",
       "h",
       3306,
       "d",
       "utf8mb4",
       false,
       "UTC",
       {"timeout", "collation", "flag"}},
      {"u:p@tcp(h:3306)/d?loc=Local&parseTime=false",
       "u",
       "p",
       "h",
       3306,
       "d",
       "utf8mb4",
       false,
       "Local",
       {}},
  };
  for (const auto& c : cases) {
    auto r = orm::ParseDsn(c.text);
    ASSERT_TRUE(r.Ok()) << c.text << ": " << r.Failure().Text;
    EXPECT_EQ(r->User, c.user) << c.text;
    EXPECT_EQ(r->Password, c.password) << c.text;
    EXPECT_EQ(r->Host, c.host) << c.text;
    EXPECT_EQ(r->Port, c.port) << c.text;
    EXPECT_EQ(r->Database, c.db) << c.text;
    EXPECT_EQ(r->Charset, c.charset) << c.text;
    EXPECT_EQ(r->ParseTime, c.parseTime) << c.text;
    EXPECT_EQ(r->Loc, c.loc) << c.text;
    // Unknown options do not fail the parse; their keys are collected in the order of the text. In
    // "timeout=5s&&charset=utf8mb4,utf8&collation=x&flag" the empty piece between the ampersands
    // is skipped, the first charset is taken, and "flag" counts as a key without a value.
    EXPECT_EQ(r->UnknownKeys, c.unknown) << c.text;
  }
}

TEST(ParseDsn, RefusesMalformedTextWithoutShowingThePassword) {
  // Contains ':' and '@', the characters that also separate the parts, so a wrong split could leak
  // a piece into a message.
  const std::string secret = "S3cr:t@x";
  struct Case {
    std::string text, error;
  };
  // Each string breaks one rule. Port 99999 is above the limit of 65535, and "%G1" is no escape
  // because G is not a hexadecimal digit. Messages show option values decoded: "%2F" appears as
  // "/".
  const Case cases[] = {
      {"u:" + secret + "@127.0.0.1:3306/d",
       "invalid DSN: expected user:password@tcp(host:port)/db"},
      {":" + secret + "@tcp(h:1)/d", "invalid DSN: missing user name"},
      {"u:" + secret + "@tcp(h:1/d", "invalid DSN: missing ')' after the address"},
      {"u:" + secret + "@tcp()/d", "invalid DSN: missing host in tcp(...)"},
      {"u:" + secret + "@tcp(:3306)/d", "invalid DSN: missing host in tcp(...)"},
      {"u:" + secret + "@tcp(h:99999)/d", "invalid DSN: bad port \"99999\""},
      {"u:" + secret + "@tcp(h:x1)/d", "invalid DSN: bad port \"x1\""},
      {"u:" + secret + "@tcp(h:)/d", "invalid DSN: empty port in the address"},
      {"u:" + secret + "@tcp(h:1)d", "invalid DSN: missing '/' before the database name"},
      {"u:" + secret + "@tcp(h:1)/d?loc=Asia%2FShanghai",
       "invalid DSN: loc must be Local or UTC, not \"Asia/Shanghai\""},
      {"u:" + secret + "@tcp(h:1)/d?parseTime=yes",
       "invalid DSN: parseTime must be true or false, not \"yes\""},
      {"u:" + secret + "@tcp(h:1)/d?charset=utf8';", "invalid DSN: bad charset \"utf8';\""},
      {"u:" + secret + "@tcp(h:1)/d?loc=%G1", "invalid DSN: bad escape in the value of \"loc\""},
  };
  for (const auto& c : cases) {
    auto r = orm::ParseDsn(c.text);
    ASSERT_FALSE(r.Ok()) << c.text;
    EXPECT_EQ(r.Failure().Text, c.error) << c.text;
    // Looks for the password as a whole.
    EXPECT_EQ(r.Failure().Text.find(secret), std::string::npos) << c.text;
  }
}

}  // namespace
