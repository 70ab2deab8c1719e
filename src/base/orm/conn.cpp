/*
 * Runs SQL on one MySQL session through the C client library. Connect opens the handle, fixes the
 * session's zone offset and runs setUp, which Reset repeats after wiping the session. Query and
 * Exec take a cached prepared statement, bind the values through ParamBinds and execute it; Query
 * then fetches rows into the caller's cells through ResultBinds. Failures of statements pass
 * through noteErrno, which sets broken_ when the connection is lost, while each success raises
 * progress_. Statements must be closed before the handle they were prepared on.
 */
#include "base/orm/conn.h"

#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/orm/civil_time.h"
#include "base/orm/mysql_error.h"

namespace orm {
namespace {

// Statements cached per connection; a long-lived connection sees few distinct shapes,
// but the server's per-session limit must never be reached.
constexpr std::size_t kMaxCachedStatements = 512;
// Texts up to this size are fetched in one go; longer ones are fetched again whole.
constexpr std::size_t kTextChunk = 256;

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

void LibraryInit() {
  // mysql_init would do this lazily, but not safely from several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool ConnectionLost(unsigned code) {
  // The range 2000 to 2999 holds the client library's own errors, such as 2006 (server has gone
  // away). The server errors named here also end the session; others, such as 1062 for a duplicate
  // key, leave it usable.
  return (code >= 2000 && code < 3000) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN || code == ER_NEW_ABORTING_CONNECTION;
}

MYSQL_TIME ToMysqlTime(const utils::DateTime& t, std::int32_t offset) {
  const CivilTime c = ToCivil(t, offset);
  MYSQL_TIME m;
  // Clears the fields not set below too, among them the sign flag neg.
  std::memset(&m, 0, sizeof m);
  m.year = static_cast<unsigned>(c.Year);
  m.month = static_cast<unsigned>(c.Month);
  m.day = static_cast<unsigned>(c.Day);
  m.hour = static_cast<unsigned>(c.Hour);
  m.minute = static_cast<unsigned>(c.Minute);
  m.second = static_cast<unsigned>(c.Second);
  m.second_part = c.Micros;
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

utils::DateTime FromMysqlTime(const MYSQL_TIME& m, std::int32_t offset) {
  CivilTime c{static_cast<int>(m.year),
              static_cast<int>(m.month),
              static_cast<int>(m.day),
              static_cast<int>(m.hour),
              static_cast<int>(m.minute),
              static_cast<int>(m.second),
              static_cast<std::uint32_t>(m.second_part)};
  return FromCivil(c, offset);
}

// Parameter buffers for one execution; MYSQL_BIND points into these.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  // The vectors get their final size here and never grow, so the addresses taken of times[k] and
  // lengths[k] stay valid. Numbers and texts are not copied: the binds point into params, which
  // must live until the statement has executed, as must this object.
  ParamBinds(std::span<const Value> params, std::int32_t offset)
      : binds(params.size()), times(params.size()), lengths(params.size()) {
    if (!binds.empty()) std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    for (std::size_t k = 0; k < params.size(); ++k) {
      const Value& v = params[k];
      MYSQL_BIND& b = binds[k];
      switch (v.kind) {
        case Value::Kind::Null:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Kind::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          // MYSQL_BIND has one non-const buffer pointer for both directions; for a parameter the
          // library only reads through it.
          b.buffer = const_cast<std::int64_t*>(&v.i);
          break;
        case Value::Kind::Uint:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = const_cast<std::uint64_t*>(&v.u);
          b.is_unsigned = 1;
          break;
        case Value::Kind::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = const_cast<double*>(&v.d);
          break;
        case Value::Kind::Float:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = const_cast<float*>(&v.f);
          break;
        case Value::Kind::Text:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(v.text.data());
          b.buffer_length = v.text.size();
          lengths[k] = v.text.size();
          b.length = &lengths[k];
          break;
        case Value::Kind::Time:
          // The session's time_zone is set from the same offset, so the server takes this wall
          // clock for the instant meant.
          times[k] = ToMysqlTime(v.time, offset);
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[k];
          break;
      }
    }
  }
};

// Result buffers for one execution.
struct ResultBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls, errors;

  // The binds point into cells and into the vectors here, so both must stay in place while rows
  // are fetched. Each fetch overwrites them with the next row.
  explicit ResultBinds(std::span<Cell> cells)
      : binds(cells.size()),
        times(cells.size()),
        lengths(cells.size()),
        nulls(cells.size()),
        errors(cells.size()) {
    if (!binds.empty()) std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    for (std::size_t k = 0; k < cells.size(); ++k) {
      Cell& c = cells[k];
      MYSQL_BIND& b = binds[k];
      b.is_null = &nulls[k];
      b.length = &lengths[k];
      b.error = &errors[k];
      switch (c.kind) {
        case Cell::Kind::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.i;
          break;
        case Cell::Kind::Uint:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.u;
          b.is_unsigned = 1;
          break;
        case Cell::Kind::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.d;
          break;
        case Cell::Kind::Text:
          // Room that the string already has is used in full: a capacity of 1000 gives a buffer of
          // 1000 bytes, a fresh string gets 256. The size is only the buffer's here; Query cuts it
          // to the real length for each row.
          c.text.resize(std::max(c.text.capacity(), kTextChunk));
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = c.text.data();
          b.buffer_length = c.text.size();
          break;
        case Cell::Kind::Time:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          // Goes through times[k] because the cell holds an instant; Query converts it after the
          // fetch.
          b.buffer = &times[k];
          break;
      }
    }
  }
};

}  // namespace

void Conn::StmtCloser::operator()(st_mysql_stmt* s) const {
  mysql_stmt_close(s);
}

namespace {

// Server errors (numbers below 2000 or from 3000) with their number when asked for.
utils::Error Failure(MYSQL* m, bool numbered) {
  return numbered ? MysqlError(mysql_errno(m), mysql_error(m)) : utils::Error{mysql_error(m)};
}

}  // namespace

utils::Result<std::unique_ptr<Conn>> Conn::Connect(const Dsn& dsn) {
  LibraryInit();
  std::unique_ptr<MYSQL, MysqlCloser> m(mysql_init(nullptr));
  if (!m) return utils::Error{"cannot allocate a MySQL connection handle"};
  unsigned timeout = dsn.ConnectTimeout;
  // The protocol is named outright because the client library would otherwise take the host
  // "localhost" to mean the Unix socket.
  unsigned protocol = dsn.UnixSocket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  my_bool reconnect = 0;
  my_bool truncation = 1;
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  // A silent reconnect would lose the session's time zone and prepared statements.
  mysql_options(m.get(), MYSQL_OPT_RECONNECT, &reconnect);
  // Makes a fetch report a value that did not fit its buffer as MYSQL_DATA_TRUNCATED instead of
  // plain success.
  mysql_options(m.get(), MYSQL_REPORT_DATA_TRUNCATION, &truncation);
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, dsn.Charset.c_str());
  // A frozen server must not hold the caller forever.
  if (dsn.ReadTimeout > 0) mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &dsn.ReadTimeout);
  if (dsn.WriteTimeout > 0) mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &dsn.WriteTimeout);
  if (!dsn.InitCommand.empty()) mysql_options(m.get(), MYSQL_INIT_COMMAND, dsn.InitCommand.c_str());
  const bool tcp = dsn.UnixSocket.empty();
  if (!mysql_real_connect(m.get(), tcp ? dsn.Host.c_str() : nullptr, dsn.User.c_str(),
                          dsn.Password.c_str(),
                          dsn.Database.empty() ? nullptr : dsn.Database.c_str(), tcp ? dsn.Port : 0,
                          tcp ? nullptr : dsn.UnixSocket.c_str(), 0)) {
    return Failure(m.get(), dsn.ErrorNumbers);
  }
  // Taken once and kept for the life of the connection, through Reset as well, so conversions here
  // match the time_zone that setUp sends.
  const std::int32_t offset = dsn.SetTimeZone && dsn.Loc == "Local" ? LocalOffsetNow() : 0;
  // From here on the Conn owns the handle, so a failing setUp closes it when conn goes out of
  // scope.
  std::unique_ptr<Conn> conn(new Conn(m.release(), offset, dsn));
  if (utils::Err err = conn->setUp()) return *err;
  return conn;
}

Conn::Conn(st_mysql* raw, std::int32_t offset, const Dsn& dsn)
    : raw_(raw),
      offset_(offset),
      setZone_(dsn.SetTimeZone),
      numbered_(dsn.ErrorNumbers),
      session_(dsn.Session) {}

utils::Err Conn::setUp() {
  const int progress = progress_;
  if (setZone_) {
    // The sign is printed apart from the digits, which need a positive number: -12600 gives abs =
    // 12600, 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, hence '-03:30'.
    const std::int32_t abs = offset_ < 0 ? -offset_ : offset_;
    char sql[64];
    std::snprintf(sql, sizeof sql, "SET time_zone = '%c%02d:%02d'", offset_ < 0 ? '-' : '+',
                  abs / 3600, abs / 60 % 60);
    if (mysql_query(raw_, sql) != 0) return Failure(raw_, numbered_);
  }
  if (session_) {
    // The step gets this very connection and may run statements on it, which is why progress_ is
    // saved above and put back below.
    if (utils::Err err = session_(*this)) return err;
  }
  progress_ = progress;  // setting up is no statement of the caller's
  return {};
}

utils::Err Conn::Reset() {
  // The server forgets prepared statements with the session.
  stmts_.clear();
  utils::Err err;
  if (mysql_reset_connection(raw_) != 0) {
    err = Failure(raw_, numbered_);
  } else {
    err = setUp();
  }
  // A half-prepared session could have the wrong zone or lack the Session step's settings, so
  // either failure bars it from reuse.
  if (err) broken_ = true;
  return err;
}

void Conn::Close(std::unique_ptr<Conn> conn, std::chrono::milliseconds bound) {
  if (!conn) return;
  // On a TLS connection the plain bytes written by quitAndWait would not belong to the encrypted
  // stream, so it is closed without waiting.
  if (!conn->broken_ && mysql_get_ssl_cipher(conn->raw_) == nullptr) conn->quitAndWait(bound);
  conn.reset();
}

// mysql_close sends COM_QUIT and shuts the socket down at once, while the server may
// still count the session for a while. Sending COM_QUIT ourselves and reading until the
// server hangs up tells when it is really gone.
void Conn::quitAndWait(std::chrono::milliseconds bound) {
  // Closing a statement sends a command of its own, so it has to happen before COM_QUIT.
  stmts_.clear();
  const my_socket fd = mysql_get_socket(raw_);
  if (fd < 0) return;
  // One packet: length 1, sequence 0, command COM_QUIT.
  const unsigned char quit[] = {0x01, 0x00, 0x00, 0x00, 0x01};
  if (::send(fd, quit, sizeof quit, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof quit)) return;
  broken_ = true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The time left is worked out anew in each round, so interrupted waits and stray incoming
    // bytes cannot stretch the total beyond bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    char buf[256];
    // The bytes read are dropped; only the end of the stream (0) matters. MSG_DONTWAIT keeps a
    // false wake-up from blocking past the deadline.
    const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) return;  // the server hung up
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
  }
}

Conn::~Conn() {
  // Members are destroyed only after this body, so without the clear the statements would be
  // closed after their handle.
  stmts_.clear();
  mysql_close(raw_);
}

void Conn::noteErrno(unsigned code) {
  if (ConnectionLost(code)) broken_ = true;
}

utils::Err Conn::stmtFailure(st_mysql_stmt* s) {
  noteErrno(mysql_stmt_errno(s));
  return utils::Error{mysql_stmt_error(s)};
}

utils::Err Conn::connFailure() {
  noteErrno(mysql_errno(raw_));
  return utils::Error{mysql_error(raw_)};
}

// Returns the statement for exactly this SQL text, preparing it on first use. The cache keeps
// ownership: the pointer is good only until the cache is cleared, by Reset or by a later call that
// finds it full.
utils::Result<st_mysql_stmt*> Conn::prepared(const std::string& sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second.get();
  // Drops all statements at once rather than picking one; those still needed are prepared again at
  // their next use.
  if (stmts_.size() >= kMaxCachedStatements) stmts_.clear();
  StmtPtr s(mysql_stmt_init(raw_));
  if (!s) return *connFailure();
  // A statement that fails to prepare never enters the cache, so the next call with this text
  // tries again.
  if (mysql_stmt_prepare(s.get(), sql.data(), sql.size()) != 0) return *stmtFailure(s.get());
  st_mysql_stmt* raw = s.get();
  stmts_.emplace(sql, std::move(s));
  return raw;
}

utils::Err Conn::Query(const std::string& sql, std::span<const Value> params, std::span<Cell> cells,
                       const std::function<void()>& onRow) {
  auto st = prepared(sql);
  if (!st) return st.Failure();
  MYSQL_STMT* s = *st;
  // mysql_stmt_bind_result reads one bind per selected column, so with fewer cells than columns it
  // would run past the array. Checked before executing, a mismatch has no effect on the server.
  if (mysql_stmt_field_count(s) != cells.size()) {
    return utils::Error{"statement selects " + std::to_string(mysql_stmt_field_count(s)) +
                        " columns, " + std::to_string(cells.size()) + " expected"};
  }
  ParamBinds in(params, offset_);
  if (!params.empty() && mysql_stmt_bind_param(s, in.binds.data())) return stmtFailure(s);
  if (mysql_stmt_execute(s) != 0) return stmtFailure(s);
  // Counted before any row is read, so a read that breaks off half way still counts as progress.
  ++progress_;
  ResultBinds out(cells);
  if (!cells.empty() && mysql_stmt_bind_result(s, out.binds.data())) {
    utils::Err e = stmtFailure(s);
    // The statement has already run; its unread rows must be dropped or the next command on this
    // connection would be out of sync.
    mysql_stmt_free_result(s);
    return e;
  }
  utils::Err failure;
  for (;;) {
    // Rows are streamed from the server, not stored first, so onRow must not run another statement
    // on this connection. A result of MYSQL_DATA_TRUNCATED goes on as a row; over-long texts are
    // found by their length below.
    const int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      failure = stmtFailure(s);
      break;
    }
    for (std::size_t k = 0; k < cells.size(); ++k) {
      Cell& c = cells[k];
      c.null = out.nulls[k] != 0;
      if (c.kind == Cell::Kind::Text) {
        const unsigned long len = c.null ? 0 : out.lengths[k];
        // A text of 1000 bytes in a 256-byte buffer still reports its length as 1000; the string
        // grows to that and column k is read again from offset 0.
        if (len > out.binds[k].buffer_length) {
          // Too long for the first buffer: fetch the whole text again.
          c.text.resize(len);
          MYSQL_BIND whole = out.binds[k];
          whole.buffer = c.text.data();
          whole.buffer_length = len;
          if (mysql_stmt_fetch_column(s, &whole, static_cast<unsigned>(k), 0) != 0) {
            failure = stmtFailure(s);
            break;
          }
        }
        // Cuts the buffer to the text itself: 5 bytes fetched into 256 leave a string of size 5,
        // and NULL leaves an empty one.
        c.text.resize(len);
      } else if (c.kind == Cell::Kind::Time && !c.null) {
        c.time = FromMysqlTime(out.times[k], offset_);
      }
    }
    if (failure) break;
    onRow();
    // Restore the text buffers the bind points at for the next row.
    bool moved = false;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      if (cells[k].kind != Cell::Kind::Text) continue;
      cells[k].text.resize(out.binds[k].buffer_length);
      // The string may have moved, by growing for a long text or because onRow took it away. The
      // library keeps its own copy of the binds, so a new address counts only after binding again.
      if (cells[k].text.data() != out.binds[k].buffer) {
        out.binds[k].buffer = cells[k].text.data();
        moved = true;
      }
    }
    if (moved && mysql_stmt_bind_result(s, out.binds.data())) {
      failure = stmtFailure(s);
      break;
    }
  }
  mysql_stmt_free_result(s);
  return failure;
}

utils::Result<ExecResult> Conn::Exec(const std::string& sql, std::span<const Value> params) {
  auto st = prepared(sql);
  if (!st) return st.Failure();
  MYSQL_STMT* s = *st;
  ParamBinds in(params, offset_);
  if (!params.empty() && mysql_stmt_bind_param(s, in.binds.data())) return *stmtFailure(s);
  if (mysql_stmt_execute(s) != 0) return *stmtFailure(s);
  ++progress_;
  // Connect passes no client flags, so an UPDATE counts the rows it changed, not those it matched.
  ExecResult r{mysql_stmt_affected_rows(s), mysql_stmt_insert_id(s)};
  mysql_stmt_free_result(s);
  return r;
}

utils::Err Conn::Simple(const char* sql) {
  // No result is fetched here, so a statement that returns rows would block the next command.
  if (mysql_query(raw_, sql) != 0) return connFailure();
  ++progress_;
  return {};
}

bool Conn::Ping() {
  // Automatic reconnect is off, so a failed ping cannot be mended on this handle, whatever the
  // error.
  if (mysql_ping(raw_) == 0) return true;
  broken_ = true;
  return false;
}

}  // namespace orm
