/*
 * Checks how the mapper turns described structs into table and column names, and how date-times
 * become calendar fields and back. The probe structs each stand for one shape: plain, derived,
 * renamed, without an Id, and with clashing columns. The names come from the declarations alone,
 * so no database is needed.
 */
#include "base/orm/mapper.h"

#include <gtest/gtest.h>

#include "base/orm/civil_time.h"

namespace probe {
struct MachineScript {
  std::uint64_t Id = 0;
  std::uint64_t MachineId = 0;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(MachineScript, (), (Id, MachineId, Name))

struct Base {
  std::uint64_t Id = 0;
  std::string Creator;
};
BOOST_DESCRIBE_STRUCT(Base, (), (Id, Creator))
struct DbSql : Base {
  // Columns of the base come first, so DbId has index 2, after Id and Creator.
  std::uint64_t DbId = 0;
  std::string Sql;
};
BOOST_DESCRIBE_STRUCT(DbSql, (Base), (DbId, Sql))

struct Renamed {
  // Takes the place of the struct's own name, so the table is t_login_log and not t_renamed.
  static constexpr std::string_view kTypeName = "LoginLog";
  std::uint64_t Id = 0;
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (Id))

struct NoId {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(NoId, (), (Name))
struct Clash {
  std::uint64_t Id = 0;
  // Both spellings turn into user_name, so the columns are not distinct.
  std::string UserName;
  std::string userName;
};
BOOST_DESCRIBE_STRUCT(Clash, (), (Id, UserName, userName))
}  // namespace probe

namespace {

TEST(SnakeCase, FollowsTheWordRule) {
  // In these cases an underscore goes before a capital that follows a small letter or a digit. A
  // run of capitals is not split, so HTTPPort becomes httpport.
  const std::pair<const char*, const char*> cases[] = {
      {"CreatorId", "creator_id"},
      {"MachineId", "machine_id"},
      {"DbId", "db_id"},
      {"Ip", "ip"},
      {"Id", "id"},
      {"Sql2Text", "sql2_text"},
      {"HTTPPort", "httpport"},
      {"createTime", "create_time"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(orm::SnakeCase(in), want) << in;
    // SnakeFixed returns a buffer and a length; it has to agree with SnakeCase on every input.
    EXPECT_EQ(
        std::string_view(orm::detail::SnakeFixed(in).text.data(), orm::detail::SnakeFixed(in).size),
        want)
        << in;
  }
}

TEST(Meta, TableAndColumnsComeFromTheDeclaration) {
  EXPECT_EQ(orm::Meta<probe::MachineScript>::Table(), "t_machine_script");
  EXPECT_EQ(orm::Meta<probe::DbSql>::Table(), "t_db_sql");
  EXPECT_EQ(orm::Meta<probe::Renamed>::Table(), "t_login_log");
  const auto& cols = orm::Meta<probe::DbSql>::Columns();
  EXPECT_EQ(std::vector<std::string>(cols.begin(), cols.end()),
            (std::vector<std::string>{"id", "creator", "db_id", "sql"}));
  EXPECT_EQ(orm::Meta<probe::DbSql>::IndexOf("DbId"), 2);
  // The lookup takes field names; a column name is unknown and gives -1.
  EXPECT_EQ(orm::Meta<probe::DbSql>::IndexOf("db_id"), -1);
}

TEST(Meta, CompileTimeChecks) {
  static_assert(orm::HasIdField<probe::DbSql>());
  static_assert(!orm::HasIdField<probe::NoId>());
  static_assert(orm::ColumnsDistinct<probe::DbSql>());
  static_assert(!orm::ColumnsDistinct<probe::Clash>());
}

TEST(Quote, DoublesBackQuotes) {
  EXPECT_EQ(orm::Quote("t_account"), "`t_account`");
  // A back quote inside a name would end the quoting early, so it is doubled.
  EXPECT_EQ(orm::Quote("a`b"), "`a``b`");
}

TEST(CivilTime, ConvertsBothWaysAtAnOffset) {
  struct Case {
    std::int64_t micros;
    std::int32_t offset;
    orm::CivilTime civil;
  };
  // One microsecond before the epoch must round down to 23:59:59.999999 of the previous day, not
  // towards zero. At minus 5 hours 30 minutes, 22:13:20 becomes 16:43:20; the last case is a leap
  // day.
  const Case cases[] = {
      {0, 0, {1970, 1, 1, 0, 0, 0, 0}},
      {1'700'000'000'123'456, 0, {2023, 11, 14, 22, 13, 20, 123456}},
      {1'700'000'000'000'000, 8 * 3600, {2023, 11, 15, 6, 13, 20, 0}},
      {1'700'000'000'000'000, -(5 * 3600 + 1800), {2023, 11, 14, 16, 43, 20, 0}},
      {-1, 0, {1969, 12, 31, 23, 59, 59, 999999}},
      {951'782'400'000'000, 0, {2000, 2, 29, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const utils::DateTime t{c.micros, c.offset};
    EXPECT_EQ(orm::ToCivil(t, c.offset), c.civil) << c.micros;
    EXPECT_EQ(orm::FromCivil(c.civil, c.offset), t) << c.micros;
  }
}

}  // namespace
