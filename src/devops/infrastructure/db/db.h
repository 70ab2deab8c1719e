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

/// The open pool of one registered database, shared by every request that names it.
class DbInstance {
 public:
  DbInstance(std::uint64_t id, std::string type, std::shared_ptr<orm::Pool> pool);

  const std::uint64_t Id;
  const std::string Type;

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

  /// Closes the idle connections (the busy ones on their return) and removes the
  /// registry's entry for Id.
  void Close();

  /// The row reading over the text protocol, shared by the queries above. Each runs in
  /// its own read-only transaction on a session bounded by db.query-timeout, reset
  /// before its connection goes back to the pool.
  utils::Err Query(std::string_view sql, RowSink& sink) const;
  /// The same for one statement with text parameters bound.
  utils::Err QueryBound(const std::string& sql, std::span<const std::string_view> params,
                        RowSink& sink) const;

  const orm::Pool& Pool() const { return *db; }

 private:
  std::shared_ptr<orm::Pool> db;
};

/// The caller's read of a Db record by id; none when there is no such record.
using GetDbInfoFunc = std::function<std::optional<entity::Db>(std::uint64_t id)>;

/// The cached instance of the id, or a newly opened one (stored unless another request
/// stored one first). Raises "数据库信息不存在" when getDbInfo finds nothing, "Open %s
/// failed, err:%v\n" when no pool can be made from the record, "数据库连接失败: %s"
/// when the server does not answer or refuses the login. No text carries the password.
std::shared_ptr<DbInstance> GetDbInstance(std::uint64_t id, const GetDbInfoFunc& getDbInfo);

}  // namespace db
