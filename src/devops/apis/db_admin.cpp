/*
 * Registers, shows and removes database records: each handler takes its input from the request,
 * calls DbApp and leaves its answer and log text in the ReqCtx. A failed check raises a business
 * error, which ends the handler before any later step runs.
 */
#include "devops/apis/db_admin.h"

#include <string>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/model/view_copy.h"
#include "base/utils/sprintf.h"
#include "base/utils/struct_utils.h"
#include "devops/apis/db.h"
#include "devops/apis/form/db_form.h"
#include "devops/apis/vo/db_form_vo.h"

namespace apis {
namespace {

constexpr std::string_view kNoDb = "数据库信息不存在";

entity::Db FromForm(const form::DbForm& f) {
  entity::Db db;
  biz::ErrIsNil(utils::Copy(&db, f), "字段拷贝失败");
  return db;
}

}  // namespace

void DbAdmin::SaveDb(ctx::ReqCtx& rc) const {
  form::DbForm dbForm;
  ginx::BindJsonAndValid(*rc.GinCtx, dbForm);
  rc.ReqParam = dbForm;
  // A port past the column's range would wrap into a valid-looking one.
  biz::IsTrue(dbForm.Port >= 0 && dbForm.Port <= 65535, "数据库连接失败: %s",
              utils::Sprintf("invalid port %d (1 to 65535)", dbForm.Port));
  entity::Db db = FromForm(dbForm);
  db.SetBaseInfo(rc.LoginAccount.get());
  DbApp->Save(db);
}

void DbAdmin::GetDb(ctx::ReqCtx& rc) const {
  const std::uint64_t id = GetDbId(rc);
  auto db = DbApp->GetById(id);
  biz::NotNil(db, kNoDb);
  rc.ResData = model::ViewOf<vo::DbFormVO>(*db);
}

void DbAdmin::DeleteDb(ctx::ReqCtx& rc) const {
  const std::uint64_t id = GetDbId(rc);
  // Only the columns of the log text are loaded, and before Delete, since the record can't be
  // looked up by id afterwards. The id itself comes from the path.
  auto db = DbApp->GetById(id, {"Name", "Host", "Port"});
  biz::NotNil(db, kNoDb);
  rc.ReqParam =
      utils::Sprintf("[dbId: %d, name: %s, address: %s:%d]", id, db->Name, db->Host, db->Port);
  DbApp->Delete(id);
}

}  // namespace apis
