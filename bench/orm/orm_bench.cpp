// GetById through the generic operations against the same prepared statement run and
// fetched directly with Connector/C, on one connection each, against the test database
// named by DEVOPS_TEST_ENV. Prints the ratio mapper / direct.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "base/global/global.h"
#include "base/model/generic.h"

// Compares reading one row by id through the model layer with the same query written by hand
// against the MySQL client library. main reads the connection settings, Setup rebuilds the table
// with a single row and stores its key, and both benchmarks then read those two globals. BM_Mapper
// reaches the database through global::Db, which it sets and clears around its loop, while
// BM_Direct owns a raw connection and fetches into a DirectRow. Reporter keeps the best time under
// each benchmark's name, and main looks the names up to print the ratio.
struct BenchAccount : model::Model {
  std::string Username;
  std::string Password;
  std::int8_t Status = 0;
};
BOOST_DESCRIBE_STRUCT(BenchAccount, (model::Model), (Username, Password, Status))

namespace {

// Also part of the benchmark names: main looks up "BM_Direct/iterations:10000", so a change here
// must be repeated in those keys.
constexpr int kIterations = 10000;
// The column order is fixed by DirectRow, which binds by position: `id` is 0, `creator` is 3,
// `status` is 9.
const char* const kSelect =
    "SELECT `id`,`create_time`,`creator_id`,`creator`,`update_time`,`modifier_id`,`modifier`,"
    "`username`,`password`,`status` FROM `t_bench_account` WHERE `t_bench_account`.`id` = ? "
    "ORDER BY `t_bench_account`.`id` LIMIT 1";

// Filled in by main before any benchmark runs, and only read afterwards.
orm::Dsn dsn;
std::uint64_t rowId = 0;

// Failures are thrown, whether the variable is unset, the JSON does not parse or a key is absent.
// main catches them and exits with 1.
orm::Dsn ReadEnv() {
  const char* path = std::getenv("DEVOPS_TEST_ENV");
  if (path == nullptr) throw std::runtime_error("DEVOPS_TEST_ENV is not set");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto env = boost::json::parse(text.str()).as_object();
  orm::Dsn d;
  d.Host = env.at("mysql_host").as_string().c_str();
  d.Port = static_cast<unsigned>(env.at("mysql_port").to_number<std::int64_t>());
  d.User = env.at("mysql_user").as_string().c_str();
  d.Password = env.at("mysql_password").as_string().c_str();
  d.Database = env.at("mysql_db").as_string().c_str();
  return d;
}

// Turns a returned error into an exception, with what naming the step that failed.
void Must(utils::Err err, const char* what) {
  if (err) throw std::runtime_error(std::string(what) + ": " + err->Text);
}

// Dropping the table first makes the run independent of what an interrupted earlier run left
// behind.
void Setup() {
  auto conn = orm::Conn::Connect(dsn);
  if (!conn) throw std::runtime_error(conn.Failure().Text);
  Must((*conn)->Simple("DROP TABLE IF EXISTS t_bench_account"), "drop");
  Must((*conn)->Simple(
           "CREATE TABLE t_bench_account (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,"
           " create_time DATETIME NULL, creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,"
           " creator VARCHAR(255) NOT NULL DEFAULT '', update_time DATETIME NULL,"
           " modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0, modifier VARCHAR(255) NOT NULL"
           " DEFAULT '', username VARCHAR(255) NOT NULL DEFAULT '', password VARCHAR(255) NOT"
           " NULL DEFAULT '', status TINYINT NOT NULL DEFAULT 0)"),
       "create");
  BenchAccount row;
  row.Username = "admin";
  row.Password = "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG";
  row.Status = 1;
  const model::LoginAccount who{1, "admin"};
  row.SetBaseInfo(&who);
  auto pool = orm::Pool::Open(dsn);
  if (!pool) throw std::runtime_error(pool.Failure().Text);
  // Insert takes no connection argument, so the pool has to be in place here before the call. It
  // is cleared again so that BM_Mapper starts with its own.
  global::Db = *pool;
  Must(model::Insert(row), "insert");
  global::Db = nullptr;
  // Read after Insert, because the key is generated by AUTO_INCREMENT.
  rowId = row.Id;
}

// Opens its pool before the timed loop and limits it to one connection, to match the single
// connection of BM_Direct.
void BM_Mapper(benchmark::State& state) {
  auto pool = orm::Pool::Open(dsn);
  if (!pool) {
    state.SkipWithError(pool.Failure().Text.c_str());
    return;
  }
  (*pool)->SetMaxOpenConns(1);
  (*pool)->SetMaxIdleConns(1);
  global::Db = *pool;
  for (auto _ : state) {
    BenchAccount acc;
    if (auto err = model::GetById(acc, rowId)) {
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      state.SkipWithError(err->Text.c_str());
      break;
    }
    benchmark::DoNotOptimize(acc);
  }
  global::Db = nullptr;
}

// The row of kSelect as the client fetches it, each column bound to a buffer here.
struct DirectRow {
  std::uint64_t outId = 0, creatorId = 0, modifierId = 0;
  // The column is a TINYINT, but it is bound as a 64-bit integer and the client library widens it.
  // CopyTo narrows it back.
  std::int64_t status = 0;
  MYSQL_TIME created, updated;
  char creator[256], modifier[256], username[256], password[256];
  // Set by each fetch to the byte length of the column's value. CopyTo needs it to know how much
  // of a text buffer belongs to the current row.
  unsigned long lengths[10];
  my_bool nulls[10];
  MYSQL_BIND res[10];

  DirectRow() {
    // Must come before the bind calls, since it would wipe what they set.
    std::memset(res, 0, sizeof res);
    bindInt(0, &outId, true);
    bindTime(1, &created);
    bindInt(2, &creatorId, true);
    bindText(3, creator);
    bindTime(4, &updated);
    bindInt(5, &modifierId, true);
    bindText(6, modifier);
    bindText(7, username);
    bindText(8, password);
    bindInt(9, &status, false);
    for (int k = 0; k < 10; ++k) {
      res[k].length = &lengths[k];
      res[k].is_null = &nulls[k];
    }
  }
  // res holds the addresses of this object's own members, so a copy would still fetch into the
  // original.
  DirectRow(const DirectRow&) = delete;
  DirectRow& operator=(const DirectRow&) = delete;

  void CopyTo(BenchAccount& acc) const {
    acc.Id = outId;
    acc.Creator.assign(creator, lengths[3]);
    acc.Modifier.assign(modifier, lengths[6]);
    acc.Username.assign(username, lengths[7]);
    acc.Password.assign(password, lengths[8]);
    acc.Status = static_cast<std::int8_t>(status);
    acc.CreatorId = creatorId;
    acc.ModifierId = modifierId;
  }

 private:
  void bindInt(int k, void* buf, bool isUnsigned) {
    res[k].buffer_type = MYSQL_TYPE_LONGLONG;
    res[k].buffer = buf;
    res[k].is_unsigned = isUnsigned;
  }
  void bindText(int k, char* buf) {
    res[k].buffer_type = MYSQL_TYPE_STRING;
    res[k].buffer = buf;
    // Has to match the size of the char arrays above, which a plain char* no longer carries.
    res[k].buffer_length = 256;
  }
  void bindTime(int k, MYSQL_TIME* t) {
    res[k].buffer_type = MYSQL_TYPE_DATETIME;
    res[k].buffer = t;
  }
};

// A connection of the client's own to the bench database; null (the benchmark skipped)
// when it cannot be made.
MYSQL* ConnectDirect(benchmark::State& state) {
  MYSQL* m = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // Has to be set before connecting. Without it the client would use a Unix socket for the host
  // name "localhost".
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, dsn.Host.c_str(), dsn.User.c_str(), dsn.Password.c_str(),
                          dsn.Database.c_str(), dsn.Port, nullptr, 0)) {
    // The message belongs to the handle, so it is passed on before the handle is closed.
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  mysql_query(m, "SET time_zone = '+00:00'");
  return m;
}

// The same statement, prepared once, executed and fetched by hand.
void BM_Direct(benchmark::State& state) {
  MYSQL* m = ConnectDirect(state);
  if (m == nullptr) return;
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (mysql_stmt_prepare(s, kSelect, std::strlen(kSelect)) != 0) {
    state.SkipWithError(mysql_stmt_error(s));
    mysql_stmt_close(s);
    mysql_close(m);
    return;
  }
  std::uint64_t id = rowId;
  MYSQL_BIND param;
  std::memset(&param, 0, sizeof param);
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  // The library reads the key through this pointer at each execute, so id must outlive the loop.
  param.buffer = &id;
  param.is_unsigned = 1;

  DirectRow row;
  for (auto _ : state) {
    mysql_stmt_bind_param(s, &param);
    if (mysql_stmt_execute(s) != 0) {
      state.SkipWithError(mysql_stmt_error(s));
      break;
    }
    mysql_stmt_bind_result(s, row.res);
    // A fresh record per iteration, as in BM_Mapper, so both sides pay for building the strings.
    // The fetch loop runs until the library reports no more rows, which ends the result before the
    // next execute.
    BenchAccount acc;
    while (mysql_stmt_fetch(s) == 0) row.CopyTo(acc);
    mysql_stmt_free_result(s);
    benchmark::DoNotOptimize(acc);
  }
  mysql_stmt_close(s);
  mysql_close(m);
}

// Keeps each benchmark's time per iteration for the ratio.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // The best of the repeated runs: the least disturbed by other load on the machine.
    for (const auto& run : runs) {
      // A name seen for the first time starts as {0, 0}, and 0 means "no time yet". Real times of
      // 52, 48 and 50 therefore leave 52, then 48, then 48.
      auto& [real, cpu] = times[run.benchmark_name()];
      const double r = run.GetAdjustedRealTime(), c = run.GetAdjustedCPUTime();
      real = real == 0 ? r : std::min(real, r);
      cpu = cpu == 0 ? c : std::min(cpu, c);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, double>> times;  // real, cpu
};

}  // namespace

// The two alternate so that slow drift touches both. Repeated registrations share one name, so
// Reporter folds the three runs of each into one entry.
BENCHMARK(BM_Direct)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mapper)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Direct)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mapper)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Direct)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mapper)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    dsn = ReadEnv();
    Setup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orm_bench: %s\n", e.what());
    return 1;
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Indexing adds a zero pair when a benchmark reported nothing under that name, and the check
  // below then leaves the ratio out.
  const auto [direct, directCpu] = reporter.times["BM_Direct/iterations:10000"];
  const auto [mapper, mapperCpu] = reporter.times["BM_Mapper/iterations:10000"];
  if (direct > 0 && mapper > 0) {
    std::printf(
        "GetById x%d: mapper %.1f us, direct %.1f us per call; ratio mapper/direct %.3f "
        "(target <= 1.2); client CPU ratio %.3f\n",
        kIterations, mapper, direct, mapper / direct, mapperCpu / directCpu);
  }
  if (auto conn = orm::Conn::Connect(dsn)) (*conn)->Simple("DROP TABLE IF EXISTS t_bench_account");
  return 0;
}
