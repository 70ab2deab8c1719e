/*
 * Runs SetBaseInfo on new and stored records, each with and without an account, and compares the
 * audit fields with a table of expected values. An Id of 0 marks a record as new; a null account
 * leaves creator and modifier alone.
 */
#include "base/model/model.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::uint64_t id;
  bool withAccount;
  // expected after the call
  bool createSet;
  std::uint64_t creatorId, modifierId;
  const char *creator, *modifier;
};

TEST(SetBaseInfo, FillsTheAuditFields) {
  const model::LoginAccount admin{7, "admin"};
  const Case cases[] = {
      {"new record with account", 0, true, true, 7, 7, "admin", "admin"},
      {"stored record with account", 5, true, false, 3, 7, "old", "admin"},
      {"new record without account", 0, false, true, 3, 4, "old", "older"},
      {"stored record without account", 5, false, false, 3, 4, "old", "older"},
  };
  for (const auto& c : cases) {
    model::Model m;
    m.Id = c.id;
    // These seeds differ from the account's 7 and "admin", so an overwritten field can be told
    // from a kept one.
    m.CreatorId = 3;
    m.Creator = "old";
    m.ModifierId = 4;
    m.Modifier = "older";
    // The two clock readings bracket the call, so the time can be checked without a fixed clock.
    const utils::DateTime before = utils::DateTime::Now(false);
    m.SetBaseInfo(c.withAccount ? &admin : nullptr);
    const utils::DateTime after = utils::DateTime::Now(false);
    ASSERT_TRUE(m.UpdateTime.has_value()) << c.name;
    EXPECT_GE(m.UpdateTime->UnixMicros, before.UnixMicros) << c.name;
    EXPECT_LE(m.UpdateTime->UnixMicros, after.UnixMicros) << c.name;
    if (c.createSet) {
      EXPECT_EQ(m.CreateTime, m.UpdateTime) << c.name;  // the time is taken once
    } else {
      EXPECT_FALSE(m.CreateTime.has_value()) << c.name;
    }
    EXPECT_EQ(m.Id, c.id) << c.name;
    EXPECT_EQ(m.CreatorId, c.creatorId) << c.name;
    EXPECT_EQ(m.Creator, c.creator) << c.name;
    EXPECT_EQ(m.ModifierId, c.modifierId) << c.name;
    EXPECT_EQ(m.Modifier, c.modifier) << c.name;
  }
}

}  // namespace
