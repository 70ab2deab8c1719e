#pragma once

#include "base/ctx/req_ctx.h"
#include "devops/application/db_app.h"

namespace apis {

/// Registering, editing and removing databases under /dbs.
struct DbAdmin {
  const application::IDb* DbApp = nullptr;

  /// POST /dbs: registers or edits a database after a connection test.
  void SaveDb(ctx::ReqCtx& rc) const;
  /// GET /dbs/:dbId: the record for its edit form, without the password.
  void GetDb(ctx::ReqCtx& rc) const;
  /// DELETE /dbs/:dbId: removes the database and its saved SQL.
  void DeleteDb(ctx::ReqCtx& rc) const;
};

}  // namespace apis
