/*
 * Lays out everything below /api/dbs over three handler objects: one for browsing and saved SQL,
 * one for administering the registered databases, one for grid queries and exports. All three work
 * on the same application::Db, which they point to without owning. Reading asks for perm::DbRead,
 * saving SQL for perm::SqlManage, and changing a registration for perm::Admin.
 */
#include "devops/routers/db_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/db.h"
#include "devops/apis/db_admin.h"
#include "devops/apis/db_query.h"
#include "devops/application/db_app.h"

namespace routers {
namespace {

// Grid queries running at once, over every database; each holds a pool connection or
// waits for one, so more than this is a client gone wrong.
constexpr std::size_t kMaxRunningQueries = 1024;

}  // namespace

void InitDbRouter(web::Group& router) {
  web::Group dbs = router.Sub("/dbs");
  // The local pointer ends with this function; the copies given to ctx::Route keep the handler
  // alive, and the same goes for the two objects below.
  auto api = std::make_shared<apis::Db>();
  api->DbApp = &application::Db;

  dbs.GET("", ctx::Route(&apis::Db::Dbs, api));
  dbs.GET("/:dbId/select",
          ctx::Route(&apis::Db::SelectData, api).Need(perm::DbRead).Log("执行数据库查询语句"));
  dbs.GET("/:dbId/t-metadata", ctx::Route(&apis::Db::TableMA, api).Need(perm::DbRead));
  dbs.GET("/:dbId/c-metadata", ctx::Route(&apis::Db::ColumnMA, api).Need(perm::DbRead));
  dbs.GET("/:dbId/hint-tables", ctx::Route(&apis::Db::HintTables, api).Need(perm::DbRead));
  // Saving and reading share one path and differ by method, so someone with DbRead alone can load
  // saved SQL but not replace it.
  dbs.POST("/:dbId/sql",
           ctx::Route(&apis::Db::SaveSql, api).Need(perm::SqlManage).Log("保存sql内容"));
  dbs.GET("/:dbId/sql", ctx::Route(&apis::Db::GetSql, api).Need(perm::DbRead));

  auto admin = std::make_shared<apis::DbAdmin>();
  admin->DbApp = &application::Db;
  dbs.POST("", ctx::Route(&apis::DbAdmin::SaveDb, admin).Need(perm::Admin).Log("保存数据库"));
  dbs.GET("/:dbId", ctx::Route(&apis::DbAdmin::GetDb, admin).Need(perm::Admin));
  dbs.DELETE("/:dbId",
             ctx::Route(&apis::DbAdmin::DeleteDb, admin).Need(perm::Admin).Log("删除数据库"));

  // Query, Cancel and Export must stay on this one object. A cancel arrives as a request of its
  // own and can find a running query only in the same RunningQueries.
  auto queryApi = std::make_shared<apis::DbQuery>();
  queryApi->DbApp = &application::Db;
  queryApi->Running = std::make_shared<db::RunningQueries>(kMaxRunningQueries);
  dbs.POST("/:dbId/query",
           ctx::Route(&apis::DbQuery::Query, queryApi).Need(perm::DbRead).Log("执行数据库查询"));
  // Cancelling asks for the same permission as querying, so whoever may start a query also has the
  // right needed to stop one.
  dbs.POST("/:dbId/query/:queryId/cancel",
           ctx::Route(&apis::DbQuery::Cancel, queryApi).Need(perm::DbRead).Log("取消数据库查询"));
  dbs.GET("/:dbId/export",
          ctx::Route(&apis::DbQuery::Export, queryApi).Need(perm::DbRead).Log("导出查询结果"));
}

}  // namespace routers
