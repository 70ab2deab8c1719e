#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/orm/dsn.h"
#include "base/utils/datetime.h"
#include "base/utils/error.h"

struct st_mysql;       // MYSQL of Connector/C
struct st_mysql_stmt;  // MYSQL_STMT

namespace orm {

/// One value bound to a statement parameter.
struct Value {
  enum class Kind : std::uint8_t { Null, Int, Uint, Double, Float, Text, Time };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  float f = 0;
  std::string_view text;  // must outlive the statement's execution
  utils::DateTime time;
};

/// One column of a fetched row, in the C type the mapper asked for.
struct Cell {
  enum class Kind : std::uint8_t { Int, Uint, Double, Text, Time };
  Kind kind = Kind::Int;
  bool null = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string text;
  utils::DateTime time;
};

struct ExecResult {
  std::uint64_t AffectedRows = 0;
  std::uint64_t InsertId = 0;
};

/// One open connection to the server (owns the MYSQL handle and the statements
/// prepared on it, cached by their SQL text).
class Conn {
 public:
  /// Connects over TCP (the Dsn's connect, read and write time-outs, no
  /// automatic reconnect) and sets the session up: the time zone the connection string
  /// asks for, then the Dsn's Session step.
  static utils::Result<std::unique_ptr<Conn>> Connect(const Dsn& dsn);
  /// Ends the session and returns once the server has closed its end (or after bound),
  /// so whoever counts this connection may stop counting it. A broken one is just closed.
  static void Close(std::unique_ptr<Conn> conn, std::chrono::milliseconds bound);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  st_mysql* Raw() const { return raw_; }
  /// Offset east of UTC in which this session reads and writes date-times.
  std::int32_t ZoneOffset() const { return offset_; }
  const std::chrono::steady_clock::time_point Created = std::chrono::steady_clock::now();

  /// Runs a read; onRow is called once per row with cells filled. The kinds of cells
  /// are set by the caller, one per selected column.
  utils::Err Query(const std::string& sql, std::span<const Value> params, std::span<Cell> cells,
                   const std::function<void()>& onRow);
  /// Runs a statement that returns no rows.
  utils::Result<ExecResult> Exec(const std::string& sql, std::span<const Value> params);
  /// A plain statement without parameters or rows (transaction control, SET ...).
  utils::Err Simple(const char* sql);

  /// Returns the session to a fresh one (user variables, locks, temporary tables and
  /// prepared statements gone) and sets it up again as Connect does. A failure leaves
  /// the connection broken.
  utils::Err Reset();

  bool Ping();
  /// The server has gone or the session is in an unknown state: never reuse it.
  bool Broken() const { return broken_; }
  /// Marks the session as unfit for reuse (for example a transaction left open).
  void Discard() { broken_ = true; }
  /// Statements that succeeded since the last ResetProgress: a unit of work may be
  /// repeated on another connection only while this is zero.
  int Progress() const { return progress_; }
  void ResetProgress() { progress_ = 0; }

 private:
  struct StmtCloser {
    void operator()(st_mysql_stmt* s) const;
  };
  using StmtPtr = std::unique_ptr<st_mysql_stmt, StmtCloser>;

  Conn(st_mysql* raw, std::int32_t offset, const Dsn& dsn);
  utils::Err setUp();
  utils::Result<st_mysql_stmt*> prepared(const std::string& sql);
  utils::Err stmtFailure(st_mysql_stmt* s);
  utils::Err connFailure();
  void quitAndWait(std::chrono::milliseconds bound);
  void noteErrno(unsigned code);

  st_mysql* raw_;
  std::int32_t offset_;
  bool setZone_;
  bool numbered_;
  std::function<utils::Err(Conn&)> session_;
  bool broken_ = false;
  int progress_ = 0;
  std::unordered_map<std::string, StmtPtr> stmts_;
};

}  // namespace orm
