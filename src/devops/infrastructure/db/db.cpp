#include "devops/infrastructure/db/db.h"

#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/orm/mysql_error.h"
#include "base/utils/secret_box.h"
#include "base/utils/sprintf.h"
#include "base/utils/sql_lexer.h"

namespace db {
namespace {

// Texts up to this size are fetched in one go; longer ones are fetched again whole.
constexpr unsigned long kTextChunk = 256;
// The longest statement time the servers accept (a year).
constexpr std::int64_t kMaxStatementSeconds = 31536000;
// How much longer than a statement may run the network may stay silent: the server
// ends a statement over its time itself, a frozen one never answers.
constexpr unsigned kNetworkGraceSeconds = 30;
constexpr std::int64_t kMiB = 1 << 20;
constexpr std::string_view kNoDbInfo = "数据库信息不存在";

// The registry: one instance per id, each operation atomic by itself; never locked
// while a pool is opened.
class Cache {
 public:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<DbInstance> Find(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = instances_.find(id);
    return it == instances_.end() ? nullptr : it->second.instance;
  }
  /// The instance of the id; `due` tells whether it was last compared with its record
  /// `every` ago or more, and then counts it as compared now (one caller checks).
  std::shared_ptr<DbInstance> FindForCheck(std::uint64_t id, std::chrono::milliseconds every,
                                           bool& due) {
    std::lock_guard lock(mu_);
    due = false;
    auto it = instances_.find(id);
    if (it == instances_.end()) return nullptr;
    const auto now = Clock::now();
    if (now - it->second.checked >= every) {
      it->second.checked = now;
      due = true;
    }
    return it->second.instance;
  }
  void InsertIfAbsent(std::uint64_t id, std::shared_ptr<DbInstance> instance) {
    std::lock_guard lock(mu_);
    instances_.try_emplace(id, Entry{std::move(instance), Clock::now()});
  }
  std::vector<std::shared_ptr<DbInstance>> All() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<DbInstance>> out;
    out.reserve(instances_.size());
    for (const auto& [id, entry] : instances_) out.push_back(entry.instance);
    return out;
  }
  void Remove(std::uint64_t id, const DbInstance* instance) {
    std::lock_guard lock(mu_);
    auto it = instances_.find(id);
    if (it != instances_.end() && it->second.instance.get() == instance) instances_.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<DbInstance> instance;
    Clock::time_point checked;
  };
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> instances_;
};

// How cached instances are compared with their records; set once at start.
struct RecordCheck {
  RecordSourceFunc source;
  std::chrono::milliseconds every{0};
};

RecordCheck& recordCheck() {
  static RecordCheck check;
  return check;
}

Cache& dbCache() {
  static Cache cache;
  return cache;
}

bool ConnectionTrouble(unsigned code) {
  return code >= 2000 && code < 3000;
}

// The console's limits: the configured ones, or the defaults when there is none.
config::Db Limits() {
  return global::Config ? global::Config->Db : config::Db{};
}

utils::Err Run(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    return orm::MysqlError(mysql_errno(m), mysql_error(m));
  }
  return {};
}

// Every session is read-only and bounds each statement's run time: MariaDB counts
// seconds in max_statement_time, MySQL milliseconds in max_execution_time.
utils::Err SetUpSession(orm::Conn& conn, std::int64_t seconds) {
  MYSQL* m = conn.Raw();
  if (utils::Err err = Run(m, std::string(kReadOnlySession))) return err;
  if (seconds <= 0) return {};
  seconds = std::min(seconds, kMaxStatementSeconds);
  if (std::string_view(mysql_get_server_info(m)).find("MariaDB") != std::string_view::npos) {
    return Run(m, fmt::format("SET SESSION max_statement_time = {}", seconds));
  }
  if (utils::Err err = Run(m, fmt::format("SET SESSION max_execution_time = {}", seconds * 1000))) {
    // A server without the setting (MySQL before 5.7.8) still answers, unbounded.
    global::Log->Warn("数据库不支持语句执行时限: " + err->Text);
  }
  return {};
}

// A user may end its own sessions; one gone already is as good as killed.
utils::Err Kill(orm::Conn& conn, std::string_view what, unsigned long thread) {
  MYSQL* m = conn.Raw();
  const std::string kill = fmt::format("KILL {} {}", what, thread);
  if (mysql_real_query(m, kill.data(), kill.size()) == 0) return {};
  const unsigned code = mysql_errno(m);
  if (code == ER_NO_SUCH_THREAD) return {};
  if (ConnectionTrouble(code)) conn.Discard();
  return orm::MysqlError(code, mysql_error(m));
}

// One console statement on a connection of its own, inside START TRANSACTION READ ONLY
// ... ROLLBACK, so nothing an earlier statement did to the session makes it writable.
// The session is reset before the connection goes back, so no lock, user variable or
// temporary table outlives the request.
class ReadOnlyRun {
 public:
  ReadOnlyRun(orm::Pool& pool, orm::Pool::Lease lease) : pool_(pool), lease_(std::move(lease)) {}
  ReadOnlyRun(const ReadOnlyRun&) = delete;
  ReadOnlyRun& operator=(const ReadOnlyRun&) = delete;
  ~ReadOnlyRun() {
    if (abandoned_ == 0) {
      end();
      return;
    }
    // Let the closed connection go first, so the pool has room for the one that kills.
    { orm::Pool::Lease gone(std::move(lease_)); }
    stop(abandoned_);
  }

  MYSQL* Raw() const { return lease_->Raw(); }
  utils::Err Begin() { return Run(Raw(), "START TRANSACTION READ ONLY"); }
  /// The connection is closed instead of going back.
  void Drop() { lease_->Discard(); }
  /// Gives up a result that is still arriving: the socket is shut, so releasing the
  /// result reads no further rows, and closed with a reset, so a server blocked on a
  /// full window learns at once; its session is killed too, in case it is computing
  /// rather than sending.
  void Abandon() {
    abandoned_ = mysql_thread_id(Raw());
    const int fd = static_cast<int>(mysql_get_socket(Raw()));
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd, SHUT_RDWR);
    Drop();
  }

 private:
  void end() {
    if (lease_->Broken()) return;
    utils::Err err = Run(Raw(), "ROLLBACK");
    if (!err) err = lease_->Reset();
    if (err) {
      lease_->Discard();
      global::Log->Warn("数据库连接重置失败，已关闭: " + err->Text);
    }
  }

  void stop(unsigned long thread) {
    auto lease = pool_.Acquire();
    if (!lease) {
      global::Log->Warn("结束数据库语句失败: " + lease.Failure().Text);
      return;
    }
    if (utils::Err err = Kill(**lease, "CONNECTION", thread)) {
      global::Log->Warn("结束数据库语句失败: " + err->Text);
    }
  }

  orm::Pool& pool_;
  orm::Pool::Lease lease_;
  unsigned long abandoned_ = 0;
};

}  // namespace

std::string TooLargeText(std::int64_t bytes) {
  std::string mib;
  if (bytes % kMiB == 0) {
    mib = std::to_string(bytes / kMiB);
  } else {
    mib = fmt::format("{:.2f}", static_cast<double>(bytes) / kMiB);
    mib.erase(mib.find_last_not_of('0') + 1);
    if (mib.back() == '.') mib.pop_back();
  }
  return "结果超过" + mib + " MiB，请缩小查询范围";
}

namespace {

struct ResultCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultCloser>;

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

std::vector<std::string_view> Labels(MYSQL_RES* meta) {
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string_view> labels;
  labels.reserve(n);
  for (unsigned k = 0; k < n; ++k) labels.emplace_back(fields[k].name, fields[k].name_length);
  return labels;
}

// The parameters of a statement, each bound as text; the binds point into lengths.
struct TextParams {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;

  explicit TextParams(std::span<const std::string_view> params)
      : binds(params.size()), lengths(params.size()) {
    for (std::size_t k = 0; k < params.size(); ++k) {
      binds[k] = MYSQL_BIND{};
      binds[k].buffer_type = MYSQL_TYPE_STRING;
      binds[k].buffer = const_cast<char*>(params[k].data());
      binds[k].buffer_length = lengths[k] = params[k].size();
      binds[k].length = &lengths[k];
    }
  }
};

// One fetched row of a statement's result, every column as text: each column lands
// in a buffer of kTextChunk bytes, and a longer one is fetched again whole.
class TextRow {
 public:
  explicit TextRow(std::size_t n)
      : buffers_(n, std::string(kTextChunk, '\0')),
        out_(n),
        lengths_(n),
        nulls_(n),
        errors_(n),
        whole_(n),
        values_(n) {
    for (std::size_t k = 0; k < n; ++k) {
      out_[k] = MYSQL_BIND{};
      out_[k].buffer_type = MYSQL_TYPE_STRING;
      out_[k].buffer = buffers_[k].data();
      out_[k].buffer_length = kTextChunk;
      out_[k].length = &lengths_[k];
      out_[k].is_null = &nulls_[k];
      out_[k].error = &errors_[k];
    }
  }
  TextRow(const TextRow&) = delete;
  TextRow& operator=(const TextRow&) = delete;

  MYSQL_BIND* Binds() { return out_.data(); }

  // After a fetch: points each value at its column's whole text; false when a long
  // one cannot be fetched (the statement's error says why).
  bool Collect(MYSQL_STMT* s) {
    for (std::size_t k = 0; k < out_.size(); ++k) {
      if (nulls_[k]) {
        values_[k] = nullptr;
      } else if (lengths_[k] <= kTextChunk) {
        values_[k] = buffers_[k].data();
      } else if (!FetchWhole(s, k)) {
        return false;
      }
    }
    return true;
  }

  const char* const* Values() const { return values_.data(); }
  const unsigned long* Lengths() const { return lengths_.data(); }

 private:
  bool FetchWhole(MYSQL_STMT* s, std::size_t k) {
    whole_[k].resize(lengths_[k]);
    MYSQL_BIND again = out_[k];
    again.buffer = whole_[k].data();
    again.buffer_length = lengths_[k];
    if (mysql_stmt_fetch_column(s, &again, static_cast<unsigned>(k), 0) != 0) return false;
    values_[k] = whole_[k].data();
    return true;
  }

  std::vector<std::string> buffers_;
  std::vector<MYSQL_BIND> out_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_, errors_;
  std::vector<std::string> whole_;
  std::vector<const char*> values_;
};

// The client is named by the record's type; its password may be stored encrypted.
utils::Result<orm::Dsn> getDsn(const entity::Db& info) {
  if (info.Type != "mysql") return utils::Error{"no database client named \"" + info.Type + "\""};
  orm::Dsn dsn;
  dsn.User = info.Username;
  auto password =
      utils::OpenStoredSecret(info.Password, utils::DefaultSecretBox().get(),
                              "the password is stored encrypted but no secret key is loaded",
                              "the stored password cannot be read");
  if (!password) return password.Failure();
  dsn.Password = std::move(*password);
  dsn.Host = info.Host;
  dsn.Port = static_cast<unsigned>(info.Port);
  dsn.Database = info.Database;
  const std::int64_t seconds = Limits().QueryTimeout;
  dsn.Session = [seconds](orm::Conn& conn) { return SetUpSession(conn, seconds); };
  if (seconds > 0) {
    const auto bound = static_cast<unsigned>(std::min(seconds, kMaxStatementSeconds));
    dsn.ReadTimeout = dsn.WriteTimeout = bound + kNetworkGraceSeconds;
  }
  // The server's own time zone: values read as the server prints them.
  dsn.SetTimeZone = false;
  dsn.ErrorNumbers = true;
  return dsn;
}

// Transports the client knows; anything else cannot be dialled.
utils::Err ApplyNetwork(const entity::Db& info, orm::Dsn& dsn) {
  if (info.Network.empty() || info.Network == "tcp" || info.Network == "tcp4" ||
      info.Network == "tcp6") {
    return {};
  }
  if (info.Network == "unix") {
    dsn.UnixSocket = info.Host;
    return {};
  }
  return utils::Error{"unknown network " + info.Network};
}

std::string_view TrimSpaces(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

DbInstance::DbInstance(std::uint64_t id, std::string type, std::shared_ptr<orm::Pool> pool,
                       std::string source)
    : Id(id), Type(std::move(type)), Source(std::move(source)), db(std::move(pool)) {}

void DbInstance::Close() {
  db->SetMaxIdleConns(0);
  dbCache().Remove(Id, this);
}

StatementKiller::StatementKiller(std::unique_ptr<orm::Conn> conn) : conn_(std::move(conn)) {}
StatementKiller::StatementKiller(StatementKiller&&) noexcept = default;
StatementKiller::~StatementKiller() = default;

utils::Err StatementKiller::KillQuery(unsigned long thread) {
  return Kill(*conn_, "QUERY", thread);
}

utils::Result<StatementKiller> DbInstance::Killer() const {
  auto conn = orm::Conn::Connect(db->Config());
  if (!conn) return conn.Failure();
  return StatementKiller(std::move(*conn));
}

utils::Err DbInstance::Query(std::string_view sql, RowSink& sink) const {
  return Query(sql, sink, nullptr);
}

utils::Err DbInstance::Query(std::string_view sql, RowSink& sink, QueryWatch* watch) const {
  auto lease = db->Acquire();
  if (!lease) return lease.Failure();
  ReadOnlyRun run(*db, std::move(*lease));
  MYSQL* m = run.Raw();
  auto failure = [&]() -> utils::Err {
    const unsigned code = mysql_errno(m);
    if (ConnectionTrouble(code)) run.Drop();
    return orm::MysqlError(code, mysql_error(m));
  };
  if (run.Begin()) return failure();
  // Ended before the run gives its connection back, so nobody kills what comes next.
  struct Watching {
    QueryWatch* watch;
    ~Watching() {
      if (watch) watch->Ended();
    }
  } watching{nullptr};
  if (watch) {
    if (!watch->Started(mysql_thread_id(m))) {
      watch->Ended();
      return utils::Error{"cancelled"};
    }
    watching.watch = watch;
  }
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return failure();
  ResultPtr res(mysql_use_result(m));
  if (!res) {
    if (mysql_field_count(m) != 0) return failure();
    sink.Columns({});  // a statement without a result set: no rows
    return {};
  }
  const std::vector<std::string_view> labels = Labels(res.get());
  sink.Columns(labels);
  sink.Fields(mysql_fetch_fields(res.get()), mysql_num_fields(res.get()));
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    if (!sink.Add(row, mysql_fetch_lengths(res.get()))) {
      run.Abandon();
      return utils::Error{"the rows were not all taken"};
    }
  }
  // The end of the rows may be an error the server sent instead of the last ones.
  if (mysql_errno(m) != 0) return failure();
  return {};
}

utils::Err DbInstance::QueryBound(const std::string& sql, std::span<const std::string_view> params,
                                  RowSink& sink) const {
  auto lease = db->Acquire();
  if (!lease) return lease.Failure();
  ReadOnlyRun run(*db, std::move(*lease));
  if (run.Begin()) {
    const unsigned code = mysql_errno(run.Raw());
    if (ConnectionTrouble(code)) run.Drop();
    return orm::MysqlError(code, mysql_error(run.Raw()));
  }
  StmtPtr s(mysql_stmt_init(run.Raw()));
  if (!s) return utils::Error{"cannot allocate a statement"};
  auto failure = [&]() -> utils::Err {
    const unsigned code = mysql_stmt_errno(s.get());
    if (ConnectionTrouble(code)) run.Drop();
    return orm::MysqlError(code, mysql_stmt_error(s.get()));
  };
  if (mysql_stmt_prepare(s.get(), sql.data(), sql.size()) != 0) return failure();

  TextParams in(params);
  if (!in.binds.empty() && mysql_stmt_bind_param(s.get(), in.binds.data())) return failure();
  if (mysql_stmt_execute(s.get()) != 0) return failure();

  ResultPtr meta(mysql_stmt_result_metadata(s.get()));
  if (!meta) {
    sink.Columns({});
    return {};
  }
  const std::vector<std::string_view> labels = Labels(meta.get());
  sink.Columns(labels);
  TextRow row(labels.size());
  if (!labels.empty() && mysql_stmt_bind_result(s.get(), row.Binds())) return failure();
  for (;;) {
    const int rc = mysql_stmt_fetch(s.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1 || !row.Collect(s.get())) return failure();
    if (!sink.Add(row.Values(), row.Lengths())) {
      run.Abandon();
      return utils::Error{"the rows were not all taken"};
    }
  }
  return {};
}

utils::Result<std::vector<std::string>> DbInstance::SelectData(std::string_view sql) const {
  sql = TrimSpaces(sql);
  if (!sql.starts_with("SELECT") && !sql.starts_with("select")) {
    return utils::Error{std::string(kNotSelect)};
  }
  // INTO OUTFILE, INTO DUMPFILE and INTO @var write somewhere: not a query.
  if (utils::SqlHasKeyword(sql, "INTO")) return utils::Error{std::string(kNotSelect)};
  const std::int64_t maxBytes = Limits().MaxResultBytes;
  JsonRows rows(JsonRows::kPieceBytes,
                maxBytes > 0 ? static_cast<std::size_t>(maxBytes) : JsonRows::kNoBound);
  if (utils::Err err = Query(sql, rows)) {
    if (rows.Full()) return utils::Error{TooLargeText(maxBytes)};
    return *err;
  }
  return rows.TakePieces();
}

std::string RecordSource(const entity::Db& stored) {
  std::string out;
  // Each field with its length first, so no two records give one text.
  for (const std::string& field :
       {stored.Type, stored.Network, stored.Host, std::to_string(stored.Port), stored.Username,
        stored.Password, stored.Database}) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
  }
  return out;
}

void CheckRecords(RecordSourceFunc source, std::chrono::milliseconds every) {
  recordCheck() = RecordCheck{std::move(source), every};
}

namespace {

// A new instance of the record, stored unless another request stored one first.
utils::Result<std::shared_ptr<DbInstance>> openInstance(std::uint64_t id, const entity::Db& info) {
  auto dsn = getDsn(info);
  if (!dsn) {
    // Formed once from the type and the reason; the log shows what the operator sees.
    std::string formed = utils::Sprintf("Open %s failed, err:%v\n", info.Type, dsn.Failure().Text);
    global::Log->Error(formed);
    return utils::Error{std::move(formed), utils::ErrorKind::Invalid, dsn.Failure().Text};
  }

  utils::Err err = ApplyNetwork(info, *dsn);
  if (!err) {
    auto pool = orm::Pool::Open(*dsn);
    if (pool) {
      (*pool)->SetMaxOpenConns(kMaxOpenConns);
      (*pool)->SetMaxIdleConns(kMaxIdleConns);
      (*pool)->SetConnMaxLifetime(kConnMaxLifetime);
      auto instance =
          std::make_shared<DbInstance>(id, info.Type, std::move(*pool), RecordSource(info));
      dbCache().InsertIfAbsent(id, instance);
      return instance;
    }
    err = pool.Failure();
  }
  return utils::Unavailable(utils::Sprintf("数据库连接失败: %s", err->Text));
}

}  // namespace

utils::Result<std::shared_ptr<DbInstance>> GetDbInstance(std::uint64_t id,
                                                         const GetDbInfoFunc& getDbInfo) {
  const RecordCheck& check = recordCheck();
  bool due = false;
  if (auto hit = dbCache().FindForCheck(id, check.every, due)) {
    if (!check.source || !due) return hit;
    const std::optional<std::string> source = check.source(id);
    if (source && *source == hit->Source) return hit;
    // Edited or removed through another instance: queries under way finish on the old
    // pool, the next use opens what the record holds now.
    hit->Close();
  }

  std::optional<entity::Db> info = getDbInfo(id);
  if (!info) return utils::NotFound(std::string(kNoDbInfo));
  return openInstance(id, *info);
}

utils::Err TestConn(const entity::Db& info) {
  auto dsn = getDsn(info);
  if (!dsn) return dsn.Failure();
  if (utils::Err err = ApplyNetwork(info, *dsn)) return err;
  // The pool connects, sets the session up and pings: the registry's first use.
  auto pool = orm::Pool::Open(*dsn);
  if (!pool) return pool.Failure();
  return {};
}

void DropDbInstance(std::uint64_t id) {
  if (auto cached = dbCache().Find(id)) cached->Close();
}

std::vector<std::shared_ptr<DbInstance>> CachedDbInstances() {
  return dbCache().All();
}

void CloseDbInstances() {
  for (const auto& instance : dbCache().All()) instance->Close();
}

}  // namespace db
