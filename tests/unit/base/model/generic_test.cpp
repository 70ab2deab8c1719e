/*
 * Runs the generic insert, read, page, update and delete calls of model against a real database.
 * Those calls take no connection: they go through the pool in global::Db, so a test has to call
 * Open before it touches the model and CreateTable before it stores a row. The fixture keeps a
 * second connection, admin, outside the pool; it creates the tables and reads stored values back
 * with plain SQL, so many checks do not depend on the code under test. TearDown then drops the
 * tables.
 */
#include "base/model/generic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "../orm/test_db.h"
#include "base/global/global.h"
#include "base/orm/civil_time.h"
#include "base/utils/json_writer.h"

// Each test owns its table (each runs in a process of its own, maybe at the same time
// as the others), so every test declares an entity type of its own.
#define PROBE_ENTITY(Type)     \
  struct Type : model::Model { \
    std::string Username;      \
    std::string Password;      \
    std::int8_t Status = 0;    \
    double Score = 0;          \
    bool Enabled = false;      \
    std::int32_t Level = 0;    \
  };                           \
  BOOST_DESCRIBE_STRUCT(Type, (model::Model), (Username, Password, Status, Score, Enabled, Level))

namespace probe {
// The type name decides the table: OrmGetBy is stored in t_orm_get_by. A new type therefore needs
// a CreateTable call with exactly that derived name.
PROBE_ENTITY(OrmGetBy);
PROBE_ENTITY(OrmGetById);
PROBE_ENTITY(OrmPage);
PROBE_ENTITY(OrmInsert);
PROBE_ENTITY(OrmUpdate);
PROBE_ENTITY(OrmUpdateClear);
PROBE_ENTITY(OrmDelete);
PROBE_ENTITY(OrmZoneUtc);
PROBE_ENTITY(OrmZoneLocal);
PROBE_ENTITY(OrmKilled);
// No test creates t_orm_no_such_table, so statements on this type reach the database and fail
// there.
PROBE_ENTITY(OrmNoSuchTable);

// A list view: nullable fields, a NULL column reads as absent.
struct PageVO {
  std::optional<std::uint64_t> Id;
  std::optional<std::string> Username;
  std::optional<std::int8_t> Status;
  utils::OptDateTime CreateTime;
};
BOOST_DESCRIBE_STRUCT(PageVO, (), (Id, Username, Status, CreateTime))
}  // namespace probe

namespace {

// Status defaults to 9 so that a stored 0 shows that zero values are written.
void MakeTable(orm::Conn& c, const std::string& table) {
  // A table left behind by a run that ended before TearDown would make the CREATE fail, so it goes
  // first.
  testdb::Exec(c, "DROP TABLE IF EXISTS `" + table + "`");
  // The column names have to equal the snake-case form of the fields in Model and the probe types.
  // The username is nullable so that the page test can store a NULL, and unique so that the insert
  // test can provoke a duplicate; rows of one test therefore need distinct names.
  testdb::Exec(c, "CREATE TABLE `" + table +
                      "` (`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
                      " `create_time` DATETIME NULL, `creator_id` BIGINT UNSIGNED NOT NULL "
                      "DEFAULT 0, `creator` VARCHAR(255) NOT NULL DEFAULT '', `update_time` "
                      "DATETIME NULL, `modifier_id` BIGINT UNSIGNED NOT NULL DEFAULT 0,"
                      " `modifier` VARCHAR(255) NOT NULL DEFAULT '', `username` VARCHAR(255) "
                      "NULL, `password` VARCHAR(2000) NOT NULL DEFAULT '', `status` TINYINT NOT "
                      "NULL DEFAULT 9, `score` DOUBLE NOT NULL DEFAULT 0, `enabled` TINYINT NOT "
                      "NULL DEFAULT 0, `level` INT NOT NULL DEFAULT 0, UNIQUE KEY (`username`))");
}

class Generic : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves the function it stands in with a plain return, which is why this helper
  // returns void. A test may call Open again: the new pool and admin connection replace the old
  // ones.
  void Open(const orm::Dsn& dsn) {
    auto pool = orm::Pool::Open(dsn);
    ASSERT_TRUE(pool.Ok()) << pool.Failure().Text;
    global::Db = *pool;
    admin = testdb::Admin(dsn);
  }
  // The pool is let go before the tables are dropped. When a test ended before CreateTable, the
  // list is empty and admin, which may still be null, is not touched.
  void TearDown() override {
    global::Db = nullptr;
    for (const auto& t : tables) testdb::Exec(*admin, "DROP TABLE IF EXISTS `" + t + "`");
  }
  // The name is remembered for TearDown; the list survives a second Open, so tables made under the
  // earlier connection are dropped too.
  void CreateTable(const std::string& table) {
    MakeTable(*admin, table);
    tables.push_back(table);
  }

  // Stores one row and returns it with the id that Insert filled in, which the tests use to find
  // the row again. Creator and time fields stay unset.
  template <class T>
  T Add(const std::string& name, const std::string& password, std::int8_t status = 1) {
    T row;
    row.Username = name;
    row.Password = password;
    row.Status = status;
    auto err = model::Insert(row);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The streamed text
    // is evaluated only on failure, so err is not dereferenced when it is empty.
    EXPECT_FALSE(err) << err->Text;
    return row;
  }

  std::unique_ptr<orm::Conn> admin;
  std::vector<std::string> tables;
};

TEST_F(Generic, GetByMatchesTheNonZeroFields) {
  REQUIRE_TEST_DB(dsn);
  Open(dsn);
  CreateTable("t_orm_get_by");
  const auto a = Add<probe::OrmGetBy>("a", "pw-a");
  const auto b = Add<probe::OrmGetBy>("b", "pw-b");
  // Status 2 sets this row apart, though no query here filters on it.
  Add<probe::OrmGetBy>("c", "pw-c", 2);

  probe::OrmGetBy all;  // all zero: every row matches, the smallest id wins
  ASSERT_FALSE(model::GetBy(all));
  EXPECT_EQ(all.Id, a.Id);
  EXPECT_EQ(all.Username, "a");

  probe::OrmGetBy byName;  // the empty password adds no condition
  byName.Username = "b";
  // The names limit the columns read, not the condition: the lookup is by Username alone. The
  // stored status is 1, so the 0 expected below shows that the field was left as it was.
  ASSERT_FALSE(model::GetBy(byName, "Id", "Username", "Password"));
  EXPECT_EQ(byName.Id, b.Id);
  EXPECT_EQ(byName.Password, "pw-b");
  EXPECT_EQ(byName.Status, 0);  // not among the columns read

  // Both values are stored, but in different rows. Finding nothing shows that the conditions are
  // joined with AND.
  probe::OrmGetBy wrong;
  wrong.Username = "a";
  wrong.Password = "pw-b";
  auto err = model::GetBy(wrong);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text, "record not found");
  EXPECT_EQ(err->Kind, utils::ErrorKind::NotFound);

  // An all-zero entity would match the first row, so the failure can come only from the unknown
  // name. Its kind is Failed, which keeps a wrong field name apart from an absent row.
  probe::OrmGetBy bad;
  err = model::GetBy(bad, "Id", "Nickname");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text, "unknown field Nickname of OrmGetBy");
  EXPECT_EQ(err->Kind, utils::ErrorKind::Failed);

  // The same with the columns named at run time, as repositories pass them.
  const model::Columns cols = {"Id", "Username"};
  probe::OrmGetBy listed;
  listed.Username = "b";
  ASSERT_FALSE(model::GetBy(listed, cols));
  EXPECT_EQ(listed.Id, b.Id);
  EXPECT_EQ(listed.Password, "");  // not among the columns read
  probe::OrmGetBy byId;
  ASSERT_FALSE(model::GetById(byId, a.Id, model::Columns{"Username"}));
  EXPECT_EQ(byId.Username, "a");
  // Even the key that was searched for is not copied into the entity unless Id is among the
  // columns.
  EXPECT_EQ(byId.Id, 0u);
  err = model::GetById(byId, a.Id, model::Columns{"Nickname"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text, "unknown field Nickname of OrmGetBy");
  EXPECT_EQ(err->Kind, utils::ErrorKind::Failed);

  // Values are parameters, never part of the statement.
  probe::OrmGetBy injected;
  // Spliced into the statement, this text would make the condition true for every row and a row
  // would be found. Bound as a parameter it is just an odd user name that nobody has.
  injected.Username = "x' OR '1'='1";
  err = model::GetBy(injected);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text, "record not found");
  EXPECT_EQ(err->Kind, utils::ErrorKind::NotFound);
}

TEST_F(Generic, GetByIdReadsOneRow) {
  REQUIRE_TEST_DB(dsn);
  Open(dsn);
  CreateTable("t_orm_get_by_id");
  Add<probe::OrmGetById>("a", "pw-a");
  // A value of 1000 characters, within the 2000 the column allows, shows that long text comes back
  // whole.
  auto b = Add<probe::OrmGetById>("b", std::string(1000, 'p'), 3);

  probe::OrmGetById got;
  ASSERT_FALSE(model::GetById(got, b.Id));
  EXPECT_EQ(got.Id, b.Id);
  EXPECT_EQ(got.Username, "b");
  EXPECT_EQ(got.Password, std::string(1000, 'p'));
  EXPECT_EQ(got.Status, 3);

  probe::OrmGetById missing;
  // The table holds two rows and b has the larger id, so an id 100 higher cannot exist.
  auto err = model::GetById(missing, b.Id + 100);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text, "record not found");
  EXPECT_EQ(err->Kind, utils::ErrorKind::NotFound);

  probe::OrmNoSuchTable none;
  err = model::GetById(none, 1);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text.find("t_orm_no_such_table"), std::string::npos) << err->Text;
  // A table that is not there is a fault, not an absent row.
  EXPECT_EQ(err->Kind, utils::ErrorKind::Failed);
}

TEST_F(Generic, GetPageReadsOnePage) {
  REQUIRE_TEST_DB(dsn);
  Open(dsn);
  CreateTable("t_orm_page");
  std::vector<std::uint64_t> ids;
  // The 25 rows of status 1 give two full pages of ten and one of five. The row of status 2 added
  // afterwards must show up neither in the total nor in a list.
  for (int k = 0; k < 25; ++k)
    ids.push_back(Add<probe::OrmPage>("u" + std::to_string(k), "", 1).Id);
  Add<probe::OrmPage>("other", "", 2);
  // The Username of the entity is a plain string and cannot express NULL, so the oldest row gets
  // it by direct SQL.
  testdb::Exec(*admin,
               "UPDATE t_orm_page SET username = NULL WHERE id = " + std::to_string(ids[0]));
  probe::OrmPage cond;
  cond.Status = 1;

  struct Case {
    std::int64_t num, size;
    std::vector<std::uint64_t> want;  // ids in the order read
  };
  // Without a given order the newest id comes first. With 25 ids, page 3 of size 10 skips ids[24]
  // to ids[5] and leaves ids[4] down to ids[0], which is desc(0, 5).
  auto desc = [&](int from, int to) {  // ids[to-1] down to ids[from]
    std::vector<std::uint64_t> out;
    for (int k = to - 1; k >= from; --k) out.push_back(ids[k]);
    return out;
  };
  const Case cases[] = {
      {3, 10, desc(0, 5)},                           // the oldest five
      {1, 10, desc(15, 25)}, {0, 10, desc(15, 25)},  // page 0 reads the first page
      {1, 0, desc(0, 25)},                           // size 0 reads every row
      {4, 10, {}},
  };
  for (const auto& c : cases) {
    auto page = model::GetPage<probe::PageVO>(model::PageParam{c.num, c.size}, cond);
    // The total counts every row that matches the condition, whatever the page. Page 4 lies past
    // the end: it still reports 25 and has a list that is present but empty.
    EXPECT_EQ(page.Total, 25) << c.num << "/" << c.size;
    ASSERT_TRUE(page.List.has_value()) << c.num << "/" << c.size;
    std::vector<std::uint64_t> got;
    // An auto-increment id is never 0 here, so an absent Id turns into a mismatch instead of an
    // exception.
    for (const auto& row : *page.List) got.push_back(row.Id.value_or(0));
    EXPECT_EQ(got, c.want) << c.num << "/" << c.size;
  }

  auto oldest = model::GetPage<probe::PageVO>(model::PageParam{3, 10}, cond);
  ASSERT_EQ(oldest.List->size(), 5u);
  // Page 3 ends with ids[0], the row whose username was set to NULL above. Add gave it no create
  // time, so that column is NULL as well.
  const auto& first = oldest.List->back();
  EXPECT_FALSE(first.Username.has_value());  // NULL stays absent
  EXPECT_EQ(first.Status, std::optional<std::int8_t>(1));
  EXPECT_FALSE(first.CreateTime.has_value());

  // The order strings name columns, not fields, and replace the newest-first default. User names
  // sort as text, so "u9" comes before "u24" in descending order.
  auto ordered =
      model::GetPage<probe::PageVO>(model::PageParam{1, 2}, cond, {"username desc", "id"});
  ASSERT_TRUE(ordered.List.has_value());
  ASSERT_EQ(ordered.List->size(), 2u);
  EXPECT_EQ(ordered.List->at(0).Username, std::optional<std::string>("u9"));

  // The database refuses an offset without a limit: the count stays, the list is null.
  auto refused = model::GetPage<probe::PageVO>(model::PageParam{0, -1}, cond);
  EXPECT_EQ(refused.Total, 25);
  EXPECT_FALSE(refused.List.has_value());
  // The absent list is written as null, which lets a client tell a failed read from the empty list
  // of the next case.
  EXPECT_EQ(utils::json::ToJson(refused), R"({"total":25,"list":null})");

  probe::OrmPage nobody;
  nobody.Username = "nobody";
  auto empty = model::GetPage<probe::PageVO>(model::PageParam{1, 10}, nobody);
  EXPECT_EQ(utils::json::ToJson(empty), R"({"total":0,"list":[]})");

  probe::OrmNoSuchTable none;
  // Here the table itself is missing, so counting fails too. The result is total 0 with an empty
  // list, the same answer as for no matches and unlike the null list above.
  auto failed = model::GetPage<probe::PageVO>(model::PageParam{1, 10}, none);
  EXPECT_EQ(utils::json::ToJson(failed), R"({"total":0,"list":[]})");
}

TEST_F(Generic, InsertWritesEveryColumn) {
  REQUIRE_TEST_DB(dsn);
  Open(dsn);
  CreateTable("t_orm_insert");
  probe::OrmInsert row;
  row.Username = "zero";  // Status 0, Score 0, no times
  ASSERT_FALSE(model::Insert(row));
  ASSERT_NE(row.Id, 0u);
  // CONCAT_WS skips NULL arguments, so create_time is wrapped in IFNULL to keep its place. The
  // status reads 0 and not the column default 9, and the text ends in a bar because the password
  // is empty.
  EXPECT_EQ(testdb::Scalar(*admin,
                           "SELECT CONCAT_WS('|', status, score, enabled, level, "
                           "IFNULL(create_time, 'null'), password) FROM t_orm_insert "
                           "WHERE id = " +
                               std::to_string(row.Id)),
            "0|0|0|0|null|");

  probe::OrmInsert full;
  full.Id = 1000;  // an id already set is kept
  full.Username = "full";
  // 12.5 has an exact binary form, so the equality check after the round trip is sound.
  full.Score = 12.5;
  full.Enabled = true;
  full.Level = -3;
  // The lowest value of both int8_t and TINYINT; together with Level -3 it checks that signs
  // survive binding and reading.
  full.Status = -128;
  ASSERT_FALSE(model::Insert(full));
  EXPECT_EQ(full.Id, 1000u);
  probe::OrmInsert back;
  ASSERT_FALSE(model::GetById(back, 1000));
  EXPECT_EQ(back.Score, 12.5);
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.Level, -3);
  EXPECT_EQ(back.Status, -128);

  // The name is taken by the row with id 1000, so the unique key refuses this one. The entity
  // keeps Id 0 and the row count stays at 2.
  probe::OrmInsert dup;
  dup.Username = "full";
  auto err = model::Insert(dup);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text.find("Duplicate entry 'full'"), std::string::npos) << err->Text;
  EXPECT_EQ(dup.Id, 0u);
  EXPECT_EQ(testdb::Scalar(*admin, "SELECT COUNT(*) FROM t_orm_insert"), "2");
}

TEST_F(Generic, UpdateByIdWritesOnlyNonZeroFields) {
  REQUIRE_TEST_DB(dsn);
  Open(dsn);
  CreateTable("t_orm_update");
  auto row = Add<probe::OrmUpdate>("keep", "secret", 4);

  probe::OrmUpdate change;
  change.Id = row.Id;
  change.Password = "changed";  // Username empty and Status 0: both kept
  const model::LoginAccount who{7, "admin"};
  // The Id has to be set before this call, because SetBaseInfo takes a record with Id 0 for a new
  // one and would fill in the creator as well. As it is, creator_id keeps its stored 0 while the
  // modifier becomes 7, admin.
  change.SetBaseInfo(&who);
  ASSERT_FALSE(model::UpdateById(change));
  EXPECT_EQ(testdb::Scalar(*admin,
                           "SELECT CONCAT_WS('|', username, password, status, "
                           "modifier_id, modifier, creator_id, update_time IS NOT NULL) "
                           "FROM t_orm_update WHERE id = " +
                               std::to_string(row.Id)),
            "keep|changed|4|7|admin|0|1");

  // With Id 0 there is nothing to limit the update to one row, so the call is refused. The count
  // proves that no row was renamed.
  probe::OrmUpdate noId;
  noId.Username = "everyone";
  auto err = model::UpdateById(noId);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text, "update refused: WHERE conditions required (Id is 0)");
  EXPECT_EQ(testdb::Scalar(*admin, "SELECT COUNT(*) FROM t_orm_update WHERE username = 'everyone'"),
            "0");

  probe::OrmNoSuchTable none;
  // A set Id gets past that refusal, so this failure comes from the database and names the table.
  none.Id = 1;
  none.Username = "x";
  err = model::UpdateById(none);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text.find("t_orm_no_such_table"), std::string::npos) << err->Text;
}

TEST_F(Generic, UpdateByIdClearsTheNamedFields) {
  REQUIRE_TEST_DB(dsn);
  Open(dsn);
  CreateTable("t_orm_update_clear");
  auto row = Add<probe::OrmUpdateClear>("keep", "secret", 4);
  // A second row with values of its own shows whether the clearing stays within the row addressed
  // by Id.
  auto other = Add<probe::OrmUpdateClear>("other", "other-secret", 5);
  const std::string read =
      "SELECT CONCAT_WS('|', username, password, status) FROM t_orm_update_clear WHERE id = ";

  probe::OrmUpdateClear change;
  change.Id = row.Id;
  change.Level = 3;  // written as usual; Password and Status named, so cleared
  // Zero fields are normally skipped; naming them is the way to write an empty or zero value.
  // Username is empty but not named, so "keep" stays and the row reads "keep||0".
  ASSERT_FALSE(model::UpdateById(change, {"Password", "Status"}));
  EXPECT_EQ(testdb::Scalar(*admin, read + std::to_string(row.Id)), "keep||0");
  EXPECT_EQ(testdb::Scalar(*admin, "SELECT level FROM t_orm_update_clear WHERE id = " +
                                       std::to_string(row.Id)),
            "3");
  EXPECT_EQ(testdb::Scalar(*admin, read + std::to_string(other.Id)), "other|other-secret|5");

  // An unknown name writes nothing at all.
  change.Username = "renamed";
  // Password is a valid name and Username now holds a new value, yet neither may reach the table:
  // the names are checked before anything is written.
  auto err = model::UpdateById(change, {"Password", "NoSuchField"});
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Text.find("unknown field NoSuchField"), std::string::npos) << err->Text;
  EXPECT_EQ(testdb::Scalar(*admin, read + std::to_string(row.Id)), "keep||0");
}

TEST_F(Generic, DeleteById) {
  REQUIRE_TEST_DB(dsn);
  Open(dsn);
  CreateTable("t_orm_delete");
  auto a = Add<probe::OrmDelete>("a", "");
  auto b = Add<probe::OrmDelete>("b", "");
  // The entity stays all zero; it supplies the type and so the table, while the id comes as an
  // argument.
  probe::OrmDelete m;
  EXPECT_FALSE(model::DeleteById(m, b.Id + 50));  // no such row: no failure
  ASSERT_FALSE(model::DeleteById(m, a.Id));
  EXPECT_EQ(testdb::Scalar(*admin, "SELECT GROUP_CONCAT(username) FROM t_orm_delete"), "b");
}

// Date-times are written and read in the connection's zone.
TEST_F(Generic, DateTimesUseTheConnectionZone) {
  // A fixed zone without daylight saving, whether or not tzdata is installed.
  setenv("TZ", "IST-05:30", 1);
  // Makes the C library read TZ again. In this notation the sign counts westward, so -05:30 means
  // five and a half hours ahead of UTC.
  tzset();
  struct Case {
    std::string loc;
    std::int32_t offset;
    std::string stored;
  };
  // 2023-11-14T22:13:20.5Z
  const utils::DateTime instant{1'700'000'000'500'000, 0};
  // One instant, two stored texts: 22:13:20 in UTC plus 5 hours 30 minutes is 03:43:20 on the next
  // day. The offset, 19800 seconds for Local, is what reading must report.
  for (const Case& c : {Case{"UTC", 0, "2023-11-14 22:13:20"},
                        Case{"Local", 5 * 3600 + 1800, "2023-11-15 03:43:20"}}) {
    REQUIRE_TEST_DB(dsn, c.loc);
    Open(dsn);
    const std::string table = c.loc == "UTC" ? "t_orm_zone_utc" : "t_orm_zone_local";
    CreateTable(table);
    // Generic, because the table follows from the type and each zone has a type of its own.
    auto write = [&](auto row) {
      row.Username = "t";
      row.CreateTime = instant;
      EXPECT_FALSE(model::Insert(row));
      decltype(row) back;
      EXPECT_FALSE(model::GetById(back, row.Id));
      return back;
    };
    // Taking CreateTime in each branch gives both the same type, which the conditional needs since
    // the two entities differ.
    auto back = c.loc == "UTC" ? write(probe::OrmZoneUtc{}).CreateTime
                               : write(probe::OrmZoneLocal{}).CreateTime;
    ASSERT_TRUE(back.has_value()) << c.loc;
    // DATETIME keeps whole seconds.
    // DATETIME keeps whole seconds; MariaDB drops the fraction.
    EXPECT_EQ(back->UnixMicros, 1'700'000'000'000'000) << c.loc;
    EXPECT_EQ(back->OffsetSeconds, c.offset) << c.loc;
    // The cast returns the stored digits as text, showing that the wall time of the zone was
    // written and not merely converted on reading.
    EXPECT_EQ(testdb::Scalar(*admin, "SELECT CAST(create_time AS CHAR) FROM " + table), c.stored)
        << c.loc;
  }
  unsetenv("TZ");
  tzset();
}

// A connection the server killed costs no request.
TEST_F(Generic, KilledConnectionIsReplaced) {
  REQUIRE_TEST_DB(dsn);
  Open(dsn);
  // With a single connection allowed, the one whose id is read below is also the one the next
  // request would use.
  global::Db->SetMaxOpenConns(1);
  CreateTable("t_orm_killed");
  auto a = Add<probe::OrmKilled>("a", "");
  std::string id;
  {
    // The lease ends with this block. Held any longer, it would keep the only connection from the
    // GetById below.
    auto lease = global::Db->Acquire();
    ASSERT_TRUE(lease.Ok());
    id = testdb::Scalar(**lease, "SELECT CONNECTION_ID()");
  }
  testdb::Exec(*admin, "KILL " + id);
  // Gives the server time to close the killed connection before the pool uses it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  probe::OrmKilled got;
  auto err = model::GetById(got, a.Id);
  ASSERT_FALSE(err) << err->Text;
  EXPECT_EQ(got.Username, "a");

  {
    // The connection in the pool is a new one by now, so its id has to be asked for again before
    // the second kill.
    auto lease = global::Db->Acquire();
    id = testdb::Scalar(**lease, "SELECT CONNECTION_ID()");
  }
  testdb::Exec(*admin, "KILL " + id);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto b = Add<probe::OrmKilled>("b", "");  // a write too
  EXPECT_NE(b.Id, 0u);
}

}  // namespace
