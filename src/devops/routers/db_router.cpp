#include "devops/routers/db_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/db.h"
#include "devops/apis/db_admin.h"
#include "devops/application/db_app.h"

namespace routers {

void InitDbRouter(web::Group& router) {
  web::Group dbs = router.Sub("/dbs");
  auto api = std::make_shared<apis::Db>();
  api->DbApp = &application::Db;

  dbs.GET("", ctx::Route(&apis::Db::Dbs, api));
  dbs.GET("/:dbId/select", ctx::Route(&apis::Db::SelectData, api).Log("执行数据库查询语句"));
  dbs.GET("/:dbId/t-metadata", ctx::Route(&apis::Db::TableMA, api));
  dbs.GET("/:dbId/c-metadata", ctx::Route(&apis::Db::ColumnMA, api));
  dbs.GET("/:dbId/hint-tables", ctx::Route(&apis::Db::HintTables, api));
  dbs.POST("/:dbId/sql", ctx::Route(&apis::Db::SaveSql, api).Log("保存sql内容"));
  dbs.GET("/:dbId/sql", ctx::Route(&apis::Db::GetSql, api));

  auto admin = std::make_shared<apis::DbAdmin>();
  admin->DbApp = &application::Db;
  dbs.POST("", ctx::Route(&apis::DbAdmin::SaveDb, admin).Log("保存数据库"));
  dbs.GET("/:dbId", ctx::Route(&apis::DbAdmin::GetDb, admin));
  dbs.DELETE("/:dbId", ctx::Route(&apis::DbAdmin::DeleteDb, admin).Log("删除数据库"));
}

}  // namespace routers
