/*
 * Checks the migration list against the two parsers that read it, one taking a version from a file
 * name and one cutting a script into statements, then tests each parser on small literal inputs.
 */
#include "devops/infrastructure/persistence/schema_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace persistence {
namespace {

TEST(SchemaVersion, MigrationsAreNumberedOneByOne) {
  const auto& all = Migrations();
  // Stops here on an empty list, since the loop below would then pass without checking anything.
  ASSERT_FALSE(all.empty());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Position fixes the number: index 0 must be version 1, so a gap, duplicate or misplaced entry
    // fails.
    EXPECT_EQ(MigrationVersion(all[i].Name), static_cast<std::int64_t>(i + 1)) << all[i].Name;
    EXPECT_TRUE(std::string_view(all[i].Name).ends_with(".sql"));
    EXPECT_FALSE(SplitStatements(all[i].Sql).empty()) << all[i].Name;
  }
  EXPECT_EQ(RequiredSchemaVersion(), static_cast<std::int64_t>(all.size()));
}

TEST(SchemaVersion, MigrationVersionReadsTheLeadingNumber) {
  EXPECT_EQ(MigrationVersion("0001_schema_version.sql"), 1);
  // Leading zeros don't make the number octal, which would give 80.
  EXPECT_EQ(MigrationVersion("0120_x.sql"), 120);
  // Digits after other text don't count, and -1 can never match a list position.
  EXPECT_EQ(MigrationVersion("x_0001.sql"), -1);
  EXPECT_EQ(MigrationVersion(""), -1);
}

TEST(SchemaVersion, SplitStatements) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  // A statement ends at a ";" that closes its line, even with spaces or "\r" after it, and a last
  // one without ";" is still returned. Leading comment lines are dropped, but "-- why" inside a
  // statement stays.
  const Case cases[] = {
      {"", {}},
      {"-- only a comment\n\n", {}},
      {"CREATE TABLE a (x INT);\n", {"CREATE TABLE a (x INT)"}},
      {"-- head\nCREATE TABLE a (\n  x INT -- why\n);\nALTER TABLE a ADD y INT;  \n",
       {"CREATE TABLE a (\n  x INT -- why\n)", "ALTER TABLE a ADD y INT"}},
      // A ";" inside a line does not end the statement.
      {"INSERT INTO a VALUES ('x;y');\r\n", {"INSERT INTO a VALUES ('x;y')"}},
      {"UPDATE a SET x = 1", {"UPDATE a SET x = 1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitStatements(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace persistence
