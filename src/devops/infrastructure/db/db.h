#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/orm/pool.h"
#include "base/utils/error.h"
#include "base/utils/json_writer.h"
#include "devops/domain/entity/db.h"
#include "devops/infrastructure/db/rows.h"

namespace db {

/// Limits of every registered database's pool.
inline constexpr std::int64_t kMaxOpenConns = 5;
inline constexpr std::int64_t kMaxIdleConns = 1;
inline constexpr std::chrono::seconds kConnMaxLifetime{100};
/// Every session of a registered database is read-only at the server, and so is the
/// transaction around each statement.
inline constexpr std::string_view kReadOnlySession = "SET SESSION TRANSACTION READ ONLY";
inline constexpr std::string_view kNotSelect = "该sql非查询语句";

/// Follows one statement of Query for whoever may stop it. Started comes with the
/// server's id of the session before the statement is sent (false: do not send it);
/// Ended comes once it is over, before its connection is used for anything else.
class QueryWatch {
 public:
  virtual ~QueryWatch() = default;
  virtual bool Started(unsigned long thread) = 0;
  virtual void Ended() = 0;
};

/// A connection of its own to a registered database, outside its pool (so it is there
/// while the pool is busy), that ends the statements of other sessions.
class StatementKiller {
 public:
  explicit StatementKiller(std::unique_ptr<orm::Conn> conn);
  StatementKiller(StatementKiller&&) noexcept;
  ~StatementKiller();
  /// KILL QUERY of that session; a session already gone counts as done.
  utils::Err KillQuery(unsigned long thread);

 private:
  std::unique_ptr<orm::Conn> conn_;
};

/// The refusal of an answer past db.max-result-bytes.
std::string TooLargeText(std::int64_t bytes);

/// The open pool of one registered database, shared by every request that names it.
class DbInstance {
 public:
  DbInstance(std::uint64_t id, std::string type, std::shared_ptr<orm::Pool> pool,
             std::string source = {});

  const std::uint64_t Id;
  const std::string Type;
  /// RecordSource of the record the pool was opened from.
  const std::string Source;

  /// Runs a query text that begins with "SELECT" or "select" once spaces are trimmed
  /// and holds no INTO outside quotes and comments ("该sql非查询语句" otherwise, without
  /// contacting the server) and answers its rows as one JSON array text in consecutive
  /// pieces (see JsonRows), read from the server row by row. Server errors read "Error
  /// %d: %s"; a failure while rows arrive drops them all; an answer past the setting
  /// db.max-result-bytes fails with "结果超过N MiB，请缩小查询范围" and its statement is
  /// stopped on the server.
  utils::Result<std::vector<std::string>> SelectData(std::string_view sql) const;

  /// Tables and views of the connection's database; none when the query fails.
  std::optional<Rows> GetTableMetedatas() const;
  /// Columns of one table of that database in column order, the name passed as a bound
  /// value; none when the query fails.
  std::optional<Rows> GetColumnMetadatas(std::string_view tableName) const;
  /// The editor's hints: each table (and view) name to its column texts in column order,
  /// "name" or "name [comment]"; empty when the table list cannot be read.
  EditorHints GetEditorHints() const;

  /// Closes the idle connections (the busy ones on their return) and removes the
  /// registry's entry for Id.
  void Close();

  /// The row reading over the text protocol, shared by the queries above. Each runs in
  /// its own read-only transaction on a session bounded by db.query-timeout, reset
  /// before its connection goes back to the pool.
  utils::Err Query(std::string_view sql, RowSink& sink) const;
  /// The same, watched (watch may be null); a statement Started refused is not sent and
  /// the answer is the error "cancelled".
  utils::Err Query(std::string_view sql, RowSink& sink, QueryWatch* watch) const;
  /// A new connection for ending statements of this instance's sessions.
  utils::Result<StatementKiller> Killer() const;
  /// The same for one statement with text parameters bound.
  utils::Err QueryBound(const std::string& sql, std::span<const std::string_view> params,
                        RowSink& sink) const;

  const orm::Pool& Pool() const { return *db; }

 private:
  std::shared_ptr<orm::Pool> db;
};

/// The caller's read of a Db record by id; none when there is no such record.
using GetDbInfoFunc = std::function<std::optional<entity::Db>(std::uint64_t id)>;
/// A fresh read of a Db record's connection fields (RecordSource of what it holds now);
/// none when the record is gone.
using RecordSourceFunc = std::function<std::optional<std::string>(std::uint64_t id)>;

/// The connection fields of a stored record as one text (type, network, host, port,
/// user, sealed password, database): equal texts connect the same way.
std::string RecordSource(const entity::Db& stored);

/// From now on a cached instance found more than `every` after its last check is
/// checked again by the caller that finds it, and closed (the next use opens the record
/// afresh) when `source` gives other fields than it was opened from, or none. Set
/// before the first GetDbInstance.
void CheckRecords(RecordSourceFunc source, std::chrono::milliseconds every);

/// The cached instance of the id, or a newly opened one (stored unless another request
/// stored one first). Fails with the operator's text: "数据库信息不存在" (Kind NotFound)
/// when getDbInfo finds nothing; "Open %s failed, err:%v\n" (Kind Invalid, logged, the
/// reason as its Cause) when no pool can be made from the record; "数据库连接失败: %s"
/// (Kind Unavailable) when the server does not answer or refuses the login. No text
/// carries the password.
utils::Result<std::shared_ptr<DbInstance>> GetDbInstance(std::uint64_t id,
                                                         const GetDbInfoFunc& getDbInfo);

/// Dials the record as GetDbInstance would (its password may be stored sealed) and
/// lets the connection go; the client's reason when it cannot, never the password.
utils::Err TestConn(const entity::Db& info);

/// Closes and forgets the cached instance of the id, if any, so the next use reads the
/// record again.
void DropDbInstance(std::uint64_t id);

/// Every cached instance now, for the metrics page.
std::vector<std::shared_ptr<DbInstance>> CachedDbInstances();
/// Closes every cached instance (a stopping service's last step).
void CloseDbInstances();

}  // namespace db
