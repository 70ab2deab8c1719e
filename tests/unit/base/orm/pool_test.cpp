/*
 * Runs the connection pool and single connections against a real MySQL server; the tests skip
 * themselves when no test database is configured. Pool tests take leases or run units of work,
 * then compare the pool's own counts with what the server reports over a separate admin connection
 * that the pool does not count. Session ids from CONNECTION_ID() show whether a connection was
 * reused, replaced or closed. A fresh pool already holds the connection that checked the server,
 * so limits are set right after opening and counts start from there.
 */
#include "base/orm/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/orm/civil_time.h"
#include "test_db.h"

namespace {

// Throws when the pool can't open, which ends the calling test at once with the pool's own
// message.
std::shared_ptr<orm::Pool> OpenPool(const orm::Dsn& dsn) {
  auto pool = orm::Pool::Open(dsn);
  if (!pool) throw std::runtime_error(pool.Failure().Text);
  return *pool;
}

std::uint64_t ConnectionId(orm::Conn& c) {
  return std::stoull(testdb::Scalar(c, "SELECT CONNECTION_ID()"));
}

TEST(Pool, OpenRefusesAWrongPasswordWithoutShowingIt) {
  REQUIRE_TEST_DB(dsn);
  orm::Dsn bad = dsn;
  // An unusual text, so that finding it in the message below could not be chance.
  bad.Password = "not-the-Secret-42";
  auto pool = orm::Pool::Open(bad);
  ASSERT_FALSE(pool.Ok());
  EXPECT_NE(pool.Failure().Text.find("Access denied"), std::string::npos) << pool.Failure().Text;
  EXPECT_EQ(pool.Failure().Text.find(bad.Password), std::string::npos);
}

TEST(Pool, OpenRefusesAnUnknownDatabase) {
  REQUIRE_TEST_DB(dsn);
  orm::Dsn bad = dsn;
  bad.Database = "no_such_db_here";
  auto pool = orm::Pool::Open(bad);
  ASSERT_FALSE(pool.Ok());
  EXPECT_NE(pool.Failure().Text.find("no_such_db_here"), std::string::npos) << pool.Failure().Text;
}

// Four threads share a pool of two: nobody fails, and no third connection exists.
TEST(Pool, MaxOpenMakesCallersWait) {
  REQUIRE_TEST_DB(dsn);
  auto pool = OpenPool(dsn);
  pool->SetMaxOpenConns(2);
  pool->SetMaxIdleConns(5);  // lowered to the open limit
  std::mutex mu;
  std::set<std::uint64_t> ids;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        auto lease = pool->Acquire();
        if (!lease) {
          ++failures;
          continue;
        }
        // Queried before the lock is taken: the mutex guards only the set, so threads holding
        // leases still overlap on the server.
        const auto id = ConnectionId(**lease);
        // Holding the lease for 5 ms makes the four threads compete; with instant returns the peak
        // might never reach 2.
        testdb::Scalar(**lease, "SELECT SLEEP(0.005)");
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Exactly 2 proves both halves: the limit was reached and never passed.
  EXPECT_EQ(pool->GetStats().PeakOpen, 2);
  EXPECT_LE(ids.size(), 2u);
  EXPECT_EQ(pool->GetStats().Idle, 2);
}

TEST(Pool, NoOpenLimitLetsEveryCallerHaveOne) {
  REQUIRE_TEST_DB(dsn);
  auto pool = OpenPool(dsn);
  pool->SetMaxOpenConns(0);
  // Without the barrier a quick thread could return its connection before a slow one asks, and the
  // peak could stay below 4.
  std::barrier meet(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto lease = pool->Acquire();
      meet.arrive_and_wait();  // all four hold one at once
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool->GetStats().PeakOpen, 4);
  EXPECT_EQ(pool->GetStats().Idle, 2);  // the default idle limit
}

TEST(Pool, MaxIdleZeroKeepsNoConnection) {
  REQUIRE_TEST_DB(dsn);
  auto pool = OpenPool(dsn);
  pool->SetMaxIdleConns(0);
  EXPECT_EQ(pool->GetStats().Open, 0);  // the one opened to check the server is closed
  std::uint64_t id = 0;
  {
    // The inner scope gives the lease back before the counts are read.
    auto lease = pool->Acquire();
    ASSERT_TRUE(lease.Ok()) << lease.Failure().Text;
    id = ConnectionId(**lease);
  }
  EXPECT_EQ(pool->GetStats().Open, 0);
  EXPECT_EQ(pool->GetStats().Idle, 0);
  // The server sees it gone too.
  auto admin = testdb::Admin(dsn);
  std::string left = "1";
  // Asks up to 100 times with 20 ms between, so the session has about two seconds to leave the
  // server's process list.
  for (int k = 0; k < 100 && left != "0"; ++k) {
    left =
        testdb::Scalar(*admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                   std::to_string(id));
    if (left != "0") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(left, "0");
}

// A connection the server killed is replaced without failing the unit of work.
TEST(Pool, RunReplacesAKilledConnection) {
  REQUIRE_TEST_DB(dsn);
  auto pool = OpenPool(dsn);
  // With a limit of one, the session killed below is the pool's only connection when the second
  // Run starts.
  pool->SetMaxOpenConns(1);
  std::uint64_t first = 0, second = 0;
  ASSERT_FALSE(pool->Run([&](orm::Conn& c) {
    first = ConnectionId(c);
    return utils::Err{};
  }));
  auto admin = testdb::Admin(dsn);
  testdb::Exec(*admin, "KILL " + std::to_string(first));
  // KILL only marks a session to end; the pause lets the server finish before the pool uses that
  // connection again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Uses Query and not ConnectionId, which throws on failure: a lost connection has to come back
  // as an Err for Run to act on it.
  utils::Err err = pool->Run([&](orm::Conn& c) -> utils::Err {
    std::vector<orm::Cell> cells(1);
    cells[0].kind = orm::Cell::Kind::Uint;
    return c.Query("SELECT CONNECTION_ID()", {}, cells, [&] { second = cells[0].u; });
  });
  ASSERT_FALSE(err) << err->Text;
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool->GetStats().Open, 1);
}

// Once a statement of the unit succeeded, a lost connection fails the unit: it is not
// repeated behind the caller's back.
TEST(Pool, RunDoesNotRepeatAUnitThatAlreadyDidWork) {
  REQUIRE_TEST_DB(dsn);
  auto pool = OpenPool(dsn);
  auto admin = testdb::Admin(dsn);
  int calls = 0;
  utils::Err err = pool->Run([&](orm::Conn& c) -> utils::Err {
    ++calls;
    // This success is what counts as work done. The unit then has its own session killed, so the
    // last statement fails on a lost connection, and calls staying at 1 shows there was no second
    // try.
    if (auto e = c.Simple("DO 1")) return e;
    testdb::Exec(*admin, "KILL " + std::to_string(ConnectionId(c)));
    return c.Simple("DO 2");
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pool->GetStats().Open, 0);  // the dead one was not put back
}

// The server's own view: how many of the given sessions it still has.
int Alive(orm::Conn& admin, const std::set<std::uint64_t>& ids) {
  // An empty set would give "IN ()", which MySQL rejects as a syntax error.
  if (ids.empty()) return 0;
  std::string list;
  for (auto id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return std::stoi(testdb::Scalar(
      admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + list + ")"));
}

// Records the server's id of every connection the pool opens.
struct Sessions {
  // Guards ids: the hook adds to it from whichever thread opens a connection, while others take
  // copies.
  std::mutex mu;
  std::set<std::uint64_t> ids;
  // The returned settings hold a pointer to this object, so it must outlive every pool opened with
  // them. The tests declare it before the pool, which is therefore destroyed first.
  orm::Dsn Watch(orm::Dsn dsn) {
    dsn.Session = [this](orm::Conn& c) -> utils::Err {
      const auto id = ConnectionId(c);
      std::lock_guard lock(mu);
      ids.insert(id);
      return {};
    };
    return dsn;
  }
  std::set<std::uint64_t> Copy() {
    std::lock_guard lock(mu);
    return ids;
  }
};

// Idle connections within the idle limit are closed once idle for too long, without
// anyone asking the pool for one; a busy one is not touched.
TEST(Pool, IdleConnectionsAreClosedAfterTheIdleTime) {
  REQUIRE_TEST_DB(dsn);
  Sessions seen;
  auto pool = OpenPool(seen.Watch(dsn));
  pool->SetMaxOpenConns(4);
  pool->SetMaxIdleConns(4);
  {
    // Three leases held at once force three connections, which all become idle when the threads
    // end.
    std::barrier meet(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        auto lease = pool->Acquire();
        meet.arrive_and_wait();
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(pool->GetStats().Idle, 3);
  // Takes one of the three idle connections, which leaves the two counted below.
  auto busy = pool->Acquire();  // held throughout
  ASSERT_TRUE(busy.Ok()) << busy.Failure().Text;
  pool->SetConnMaxIdleTime(std::chrono::milliseconds(300));
  // Half of the 300 ms idle time: the two idle connections must still be there.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(pool->GetStats().Idle, 2) << "closed before its idle time";
  auto admin = testdb::Admin(dsn);
  bool gone = false;
  for (int k = 0; k < 100 && !gone; ++k) {
    // Both views must agree: no idle connection in the pool, and one recorded session left on the
    // server, the busy one. The server is asked only once the pool's count is 0.
    gone = pool->GetStats().Idle == 0 && Alive(*admin, seen.Copy()) == 1;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "idle " << pool->GetStats().Idle << ", alive " << Alive(*admin, seen.Copy());
  EXPECT_EQ(pool->GetStats().Open, 1);
  EXPECT_EQ(testdb::Scalar(**busy, "SELECT 7"), "7");
}

// Many callers on a pool that keeps fewer idle than it opens: connections are opened
// and closed all the time, yet the server never holds more than the open limit.
TEST(Pool, TheServerNeverSeesMoreThanMaxOpen) {
  REQUIRE_TEST_DB(dsn);
  Sessions seen;
  auto pool = OpenPool(seen.Watch(dsn));
  constexpr int kMaxOpen = 3;
  pool->SetMaxOpenConns(kMaxOpen);
  // Keeping none idle makes the pool close and reopen connections under load, when an overlap of
  // old and new would show.
  pool->SetMaxIdleConns(0);
  std::atomic<bool> done = false;
  std::atomic<int> failures = 0;
  auto admin = testdb::Admin(dsn);
  int most = 0;
  // Samples the server's count throughout the load and keeps the highest. Until the join, most and
  // admin belong to this thread alone, so they need no lock.
  std::thread watcher([&] {
    while (!done) most = std::max(most, Alive(*admin, seen.Copy()));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 15; ++k) {
        auto lease = pool->Acquire();
        if (!lease) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  // Out of 12 * 15 = 180 leases, more than 50 separate sessions must have been opened, or the
  // limit was hardly put to the test.
  EXPECT_GT(seen.Copy().size(), 50u) << "the pool should have churned";
  EXPECT_LE(most, kMaxOpen);
  EXPECT_EQ(pool->GetStats().Open, 0);
  // Read once, without polling, so a close has to wait until the server has dropped the session.
  EXPECT_EQ(Alive(*admin, seen.Copy()), 0) << "a close returned before the server let go";
}

TEST(Conn, SessionZoneFollowsLoc) {
  REQUIRE_TEST_DB(utc);
  REQUIRE_TEST_DB(local, "Local");
  EXPECT_EQ(testdb::Scalar(*testdb::Admin(utc), "SELECT @@session.time_zone"), "+00:00");
  const std::int32_t off = orm::LocalOffsetNow();
  char want[16];
  // An offset of -19800 gives "-05:30": 19800 / 3600 = 5 and 19800 / 60 % 60 = 30. The sign is
  // written apart, or an offset of less than an hour would lose it.
  std::snprintf(want, sizeof want, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 3600,
                std::abs(off) / 60 % 60);
  EXPECT_EQ(testdb::Scalar(*testdb::Admin(local), "SELECT @@session.time_zone"), want);
}

// A reset forgets what the session gathered and sets it up again as a new one.
TEST(Conn, ResetStartsTheSessionAfresh) {
  REQUIRE_TEST_DB(base);
  orm::Dsn dsn = base;
  int setUps = 0;
  dsn.Session = [&](orm::Conn& c) -> utils::Err {
    ++setUps;
    return c.Simple("SET @set_up = 'yes'");
  };
  auto c = testdb::Admin(dsn);
  EXPECT_EQ(setUps, 1);
  EXPECT_EQ(c->Progress(), 0) << "setting up is no work of the caller's";
  const std::string id = testdb::Scalar(*c, "SELECT CONNECTION_ID()");
  // Leaves a user variable, a changed time zone and, with the next statement, a named lock for the
  // reset to clear.
  testdb::Exec(*c, "SET @left = 1, time_zone = '+05:00'");
  EXPECT_EQ(testdb::Scalar(*c, "SELECT GET_LOCK('orm_reset_test', 0)"), "1");
  const int progress = c->Progress();

  ASSERT_FALSE(c->Reset());
  EXPECT_FALSE(c->Broken());
  EXPECT_EQ(setUps, 2);
  EXPECT_EQ(c->Progress(), progress);
  // The same id means the session was cleared in place and not by connecting again.
  EXPECT_EQ(testdb::Scalar(*c, "SELECT CONNECTION_ID()"), id);
  EXPECT_EQ(testdb::Scalar(*c, "SELECT @left"), "NULL");
  // Present again only because the hook ran a second time after the reset.
  EXPECT_EQ(testdb::Scalar(*c, "SELECT @set_up"), "yes");
  EXPECT_EQ(testdb::Scalar(*c, "SELECT @@session.time_zone"), "+00:00");
  EXPECT_EQ(testdb::Scalar(*c, "SELECT IS_FREE_LOCK('orm_reset_test')"), "1");
}

TEST(Conn, AFailedSessionStepFailsTheConnection) {
  REQUIRE_TEST_DB(base);
  orm::Dsn dsn = base;
  dsn.Session = [](orm::Conn&) -> utils::Err { return utils::Error{"no session for you"}; };
  auto c = orm::Conn::Connect(dsn);
  ASSERT_FALSE(c.Ok());
  EXPECT_EQ(c.Failure().Text, "no session for you");
}

TEST(Conn, LongTextsAreReadWhole) {
  REQUIRE_TEST_DB(dsn);
  auto c = testdb::Admin(dsn);
  // 255 to 257 lie around a 256-byte edge and 70000 is beyond 16 bits. With 0 the result must be
  // an empty text, not NULL, which Scalar would give as "NULL".
  for (std::size_t n : {0u, 255u, 256u, 257u, 70000u}) {
    const std::string sql = "SELECT REPEAT('x', " + std::to_string(n) + ")";
    EXPECT_EQ(testdb::Scalar(*c, sql), std::string(n, 'x')) << n;
  }
}

}  // namespace
