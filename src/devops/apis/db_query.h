#pragma once

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/application/db_app.h"
#include "devops/infrastructure/db/running_queries.h"

namespace apis {

/// The grid query, its cancel and the CSV export of a registered database.
struct DbQuery {
  const application::IDb* DbApp = nullptr;
  std::shared_ptr<db::RunningQueries> Running;

  /// POST /dbs/:dbId/query: columns with their types, typed rows up to maxRows,
  /// truncated, elapsedMs and queryId.
  void Query(ctx::ReqCtx& rc) const;
  /// POST /dbs/:dbId/query/:queryId/cancel: stops that query of the caller's.
  void Cancel(ctx::ReqCtx& rc) const;
  /// GET /dbs/:dbId/export: every row of the query as a CSV attachment, streamed.
  void Export(ctx::ReqCtx& rc) const;
};

}  // namespace apis
