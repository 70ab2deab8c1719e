/*
 * Tests the register of running queries, the ids it is keyed by, and the cancelling of one query.
 * An entry returned by Add holds its place until it is dropped, which frees both the id and the
 * slot. A query can be cancelled before its statement starts, and Started then tells the caller
 * not to run it.
 */
#include "devops/infrastructure/db/running_queries.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace db {
namespace {

// Lengths 64 and 65 sit on either side of the limit. The letter ä is refused because only ASCII
// letters count.
TEST(ValidQueryId, LettersDigitsDashUnderscore) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"q-1_A", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"a b", false},
      {"a/b", false},
      {"ä", false},
      {"a.b", false},
      {"a\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidQueryId(c.id), c.valid) << c.id;
}

// A generated id must pass the same check as a given one; the set drops repeats, so 100 entries
// mean 100 different ids.
TEST(NewQueryId, FreshAndValid) {
  std::set<std::string> seen;
  for (int k = 0; k < 100; ++k) {
    const std::string id = NewQueryId();
    EXPECT_TRUE(ValidQueryId(id)) << id;
    EXPECT_EQ(id.size(), 32u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RunningQueries, BoundedUniqueAndRemovedWithTheEntry) {
  // Room for two queries. The refused duplicate takes no slot, so b still fits and c is the one
  // turned away.
  RunningQueries running(2);
  auto a = running.Add("a", 1, 7);
  ASSERT_TRUE(a);
  // An id in use is refused even when the other arguments differ.
  auto dup = running.Add("a", 2, 8);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.Failure().Text, "queryId已在使用");
  auto b = running.Add("b", 1, 7);
  ASSERT_TRUE(b);
  auto c = running.Add("c", 1, 7);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.Failure().Text, "运行中的查询过多，请稍后再试");

  // Both the id and the second number must match, and the pointer found is the entry's own query,
  // not a copy.
  EXPECT_EQ(running.Find("a", 1).get(), &(*a)->Query());
  EXPECT_EQ(running.Find("a", 2), nullptr);  // another database's id space
  EXPECT_EQ(running.Find("z", 1), nullptr);

  // Dropping the entry is the only removal step: the lookup fails at once, and a can be added
  // again although the register was full before.
  a->reset();
  EXPECT_EQ(running.Find("a", 1), nullptr);
  EXPECT_EQ(running.Size(), 1u);
  EXPECT_TRUE(running.Add("a", 1, 7));
}

TEST(RunningQuery, CancelledBeforeItStartsNeverStarts) {
  RunningQuery q("a", 1, 7);
  EXPECT_FALSE(q.Cancelled());
  EXPECT_TRUE(q.Started(42));
  q.Ended();
  RunningQuery early("b", 1, 7);
  // No statement runs, so the killer is not used: a moved-from killer would crash.
  StatementKiller none(nullptr);
  // With no statement under way, the cancel only marks the query. The mark is what makes the later
  // Started(43) return false.
  EXPECT_FALSE(early.Cancel(none));
  EXPECT_TRUE(early.Cancelled());
  EXPECT_FALSE(early.Started(43));
}

}  // namespace
}  // namespace db
