#include "devops/routers/db_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/db.h"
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
}

}  // namespace routers
