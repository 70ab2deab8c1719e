/*
 * Covers GetDbInstance, which takes an id and a function that reads the record for it. The first
 * test walks through failures that need no server and checks the text, kind, cause and logging of
 * each. The second needs a test database and shows that a repeated call gets the cached instance
 * without reading the record again.
 */
#include "devops/infrastructure/db/db.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../../../base/ctx/test_support.h"
#include "../../../base/orm/test_db.h"

namespace db {
namespace {

using utils::ErrorKind;

// The password is a recognisable marker: the failure test searches the error text for it.
entity::Db Record(std::string type, std::string network, std::string host, int port) {
  entity::Db info;
  info.Type = std::move(type);
  info.Network = std::move(network);
  info.Host = std::move(host);
  info.Port = port;
  info.Username = "nobody";
  info.Password = "not-a-secret";
  return info;
}

// Each failure says what the operator is told and of what kind it is, so the service
// can raise it without reading the text.
TEST(GetDbInstance, FailuresCarryTheTextKindAndCause) {
  const struct {
    std::string name;
    // nullopt is what the reading function returns when no record has the id.
    std::optional<entity::Db> record;
    ErrorKind kind;
    std::string text;  // the start of the text for an unreachable server
    std::string cause;
    // Whether the first line of the text is expected in the log. Of these cases, only the one with
    // no such client logs it.
    bool logged;
  } cases[] = {
      {"no record", std::nullopt, ErrorKind::NotFound, "数据库信息不存在", "", false},
      {"no such client", Record("postgres", "tcp", "127.0.0.1", 5432), ErrorKind::Invalid,
       "Open postgres failed, err:no database client named \"postgres\"\n",
       "no database client named \"postgres\"", true},
      {"unknown network", Record("mysql", "carrier-pigeon", "127.0.0.1", 3306),
       ErrorKind::Unavailable, "数据库连接失败: unknown network carrier-pigeon", "", false},
      {"nothing listening", Record("mysql", "unix", "/nonexistent-dir/mysqld.sock", 0),
       ErrorKind::Unavailable, "数据库连接失败: ", "", false},
  };
  // Each case gets an id of its own, 900001 to 900004, so none can be answered from what an
  // earlier case left behind.
  std::uint64_t id = 900000;
  for (const auto& c : cases) {
    // Made anew for each case, so a line logged by one cannot satisfy the next.
    testsupport::LogCapture log;
    auto got = GetDbInstance(++id, [&](std::uint64_t) { return c.record; });
    ASSERT_FALSE(got) << c.name;
    const utils::Error& failure = got.Failure();
    EXPECT_EQ(failure.Kind, c.kind) << c.name;
    EXPECT_EQ(failure.Text.substr(0, c.text.size()), c.text) << c.name;
    // An unreachable server's text can end in details from the system, so those cases compare the
    // start only. The others are compared in full.
    if (c.kind != ErrorKind::Unavailable) {
      EXPECT_EQ(failure.Text, c.text) << c.name;
    }
    EXPECT_EQ(failure.Cause, c.cause) << c.name;
    // The log line spells the text's line break as \n.
    const std::string firstLine = c.text.substr(0, c.text.find('\n'));
    // A text without a line break is searched for whole, because find then gives npos and substr
    // keeps everything.
    EXPECT_EQ(log.Text().find(firstLine) != std::string::npos, c.logged) << c.name << log.Text();
    EXPECT_EQ(failure.Text.find("not-a-secret"), std::string::npos) << c.name;
  }
}

TEST(GetDbInstance, OpensOnceThenServesTheCachedInstance) {
  REQUIRE_TEST_DB(dsn);
  entity::Db info = Record("mysql", "tcp", dsn.Host, static_cast<int>(dsn.Port));
  info.Username = dsn.User;
  info.Password = dsn.Password;
  info.Database = dsn.Database;
  // Counts how often the record is read, which tells a cached answer from a second opening.
  int reads = 0;
  auto read = [&](std::uint64_t) {
    ++reads;
    return std::optional<entity::Db>(info);
  };
  const std::uint64_t id = 910001;
  auto first = GetDbInstance(id, read);
  ASSERT_TRUE(first) << first.Failure().Text;
  auto again = GetDbInstance(id, read);
  ASSERT_TRUE(again) << again.Failure().Text;
  // Compares addresses: two equal but separate instances would fail.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(reads, 1);
  // The cache is not tied to this test, so the instance is removed under its id rather than left
  // for later tests.
  DropDbInstance(id);
}

}  // namespace
}  // namespace db
