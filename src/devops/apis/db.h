#pragma once

#include <cstdint>
#include <string_view>

#include "base/ctx/req_ctx.h"
#include "devops/application/db_app.h"

namespace apis {

/// The registered database endpoints under /dbs.
struct Db {
  const application::IDb* DbApp = nullptr;

  /// GET /dbs: a page of the registered databases.
  void Dbs(ctx::ReqCtx& rc) const;
  /// GET /dbs/:dbId/select: the rows of a read-only query.
  void SelectData(ctx::ReqCtx& rc) const;
  /// GET /dbs/:dbId/t-metadata: the table list, or null.
  void TableMA(ctx::ReqCtx& rc) const;
  /// GET /dbs/:dbId/c-metadata: the columns of tableName, or null.
  void ColumnMA(ctx::ReqCtx& rc) const;
  /// GET /dbs/:dbId/hint-tables: table name to its column texts, for the editor.
  void HintTables(ctx::ReqCtx& rc) const;
  /// POST /dbs/:dbId/sql: saves the account's SQL text of that database and type.
  void SaveSql(ctx::ReqCtx& rc) const;
  /// GET /dbs/:dbId/sql: the account's saved text of type 1, or null.
  void GetSql(ctx::ReqCtx& rc) const;
};

/// A decimal integer (optional sign, digits only): 0 for any other text, the nearest
/// 64-bit limit for one beyond the range.
std::int64_t ParseDbId(std::string_view text);

/// The path parameter dbId; raises "dbId错误" unless it is greater than 0.
std::uint64_t GetDbId(ctx::ReqCtx& rc);

}  // namespace apis
