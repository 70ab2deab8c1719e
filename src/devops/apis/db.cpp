/*
 * Serves the registered databases: listing them, running a query, reading table and column
 * metadata, and keeping saved SQL. Apart from the listing, each handler takes its target from the
 * dbId path parameter through GetDbId, and the query and metadata handlers then obtain an instance
 * from DbApp. Required query texts are checked before that instance is asked for.
 */
#include "devops/apis/db.h"

#include <limits>
#include <string>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/utils/parse.h"
#include "devops/apis/form/db_sql_save_form.h"
#include "devops/infrastructure/db/db.h"

namespace apis {
namespace {

// Spaces and line feeds only: a tab in front of the query stays and is refused later.
std::string_view TrimSpacesAndLineFeeds(std::string_view s) {
  const auto first = s.find_first_not_of(" \n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \n") - first + 1);
}

std::uint64_t AccountId(const ctx::ReqCtx& rc) {
  // Gives 0 when the request carries no login account.
  return rc.LoginAccount ? rc.LoginAccount->Id : 0;
}

}  // namespace

std::int64_t ParseDbId(std::string_view text) {
  if (const auto id = utils::ParseSignedInt<std::int64_t>(text)) return *id;
  // Digits beyond the 64-bit range stand for its bound.
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  // Anything but digits after one optional sign gives 0, which GetDbId refuses.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // "99999999999999999999" does not fit and becomes the largest value, so it still counts as a
  // positive id; with a minus sign it becomes the smallest.
  return negative ? std::numeric_limits<std::int64_t>::min()
                  : std::numeric_limits<std::int64_t>::max();
}

std::uint64_t GetDbId(ctx::ReqCtx& rc) {
  const std::int64_t id = ParseDbId(rc.GinCtx->Param("dbId"));
  biz::IsTrue(id > 0, "dbId错误");
  return static_cast<std::uint64_t>(id);
}

void Db::Dbs(ctx::ReqCtx& rc) const {
  const model::PageParam page = ginx::GetPageParam(*rc.GinCtx);
  // Null means no restriction. A limited scope with no databases still passes a pointer, to an
  // empty list, so the two cases stay distinct.
  const std::vector<std::uint64_t>* only = rc.Scope && !rc.Scope->All ? &rc.Scope->Dbs : nullptr;
  rc.ResData = DbApp->GetPageList(entity::Db{}, page, {}, only);
}

void Db::SelectData(ctx::ReqCtx& rc) const {
  const std::string selectSql(TrimSpacesAndLineFeeds(rc.GinCtx->Query("selectSql").value_or("")));
  // Recorded before the checks, so a refused query is on record too.
  rc.ReqParam = selectSql;
  biz::NotEmpty(selectSql, "selectSql不能为空");
  auto instance = DbApp->GetDbInstance(GetDbId(rc));
  auto rows = instance->SelectData(selectSql);
  biz::ErrIsNilAppendErr(rows.ErrOrNone(), "查询失败: %s");
  // The result is moved into the pieces field and not into ResData, which stays unset.
  rc.ResJsonPieces = std::move(*rows);
}

void Db::TableMA(ctx::ReqCtx& rc) const {
  rc.ResData = DbApp->GetDbInstance(GetDbId(rc))->GetTableMetedatas();
}

void Db::ColumnMA(ctx::ReqCtx& rc) const {
  const std::string tableName = rc.GinCtx->Query("tableName").value_or("");
  biz::NotEmpty(tableName, "tableName不能为空");
  rc.ResData = DbApp->GetDbInstance(GetDbId(rc))->GetColumnMetadatas(tableName);
}

void Db::HintTables(ctx::ReqCtx& rc) const {
  rc.ResData = DbApp->GetDbInstance(GetDbId(rc))->GetEditorHints();
}

void Db::SaveSql(ctx::ReqCtx& rc) const {
  form::DbSqlSaveForm saveForm;
  ginx::BindJsonAndValid(*rc.GinCtx, saveForm);
  rc.ReqParam = saveForm;
  DbApp->SaveSql(GetDbId(rc), rc.LoginAccount.get(), saveForm.Type, saveForm.Sql);
}

void Db::GetSql(ctx::ReqCtx& rc) const {
  // With nothing saved, the answer has no data and is not an error.
  if (auto saved = DbApp->GetSql(GetDbId(rc), AccountId(rc), 1)) rc.ResData = std::move(*saved);
}

}  // namespace apis
