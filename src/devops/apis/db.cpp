#include "devops/apis/db.h"

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/model/generic.h"
#include "devops/apis/form/db_sql_save_form.h"
#include "devops/domain/entity/db_sql.h"

namespace apis {
namespace {

// Spaces and line feeds only: a tab in front of the query stays and is refused later.
std::string_view TrimSpacesAndLineFeeds(std::string_view s) {
  const auto first = s.find_first_not_of(" \n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \n") - first + 1);
}

std::uint64_t AccountId(const ctx::ReqCtx& rc) {
  return rc.LoginAccount ? rc.LoginAccount->Id : 0;
}

}  // namespace

std::int64_t ParseDbId(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const int digit = c - '0';
    if (overflow) continue;  // the rest must still be digits
    if (negative ? value < (kMin + digit) / 10 : value > (kMax - digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + (negative ? -digit : digit);
  }
  if (overflow) return negative ? kMin : kMax;
  return value;
}

std::uint64_t GetDbId(ctx::ReqCtx& rc) {
  const std::int64_t id = ParseDbId(rc.GinCtx->Param("dbId"));
  biz::IsTrue(id > 0, "dbId错误");
  return static_cast<std::uint64_t>(id);
}

void Db::Dbs(ctx::ReqCtx& rc) const {
  const model::PageParam page = ginx::GetPageParam(*rc.GinCtx);
  const std::vector<std::uint64_t>* only = rc.Scope && !rc.Scope->All ? &rc.Scope->Dbs : nullptr;
  rc.ResData = DbApp->GetPageList(entity::Db{}, page, {}, only);
}

void Db::SelectData(ctx::ReqCtx& rc) const {
  const std::string selectSql(TrimSpacesAndLineFeeds(rc.GinCtx->Query("selectSql").value_or("")));
  rc.ReqParam = selectSql;
  biz::NotEmpty(selectSql, "selectSql不能为空");
  auto instance = DbApp->GetDbInstance(GetDbId(rc));
  auto rows = instance->SelectData(selectSql);
  biz::ErrIsNilAppendErr(rows.ErrOrNone(), "查询失败: %s");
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
  auto instance = DbApp->GetDbInstance(GetDbId(rc));
  std::map<std::string, std::vector<std::string>> hints;
  if (auto tables = instance->GetTableMetedatas()) {
    for (const db::Row& table : *tables) {
      const auto name = table.find("tableName");
      const std::string tableName = name == table.end() ? std::string() : name->second;
      std::vector<std::string>& texts = hints[tableName];
      const auto columns = instance->GetColumnMetadatas(tableName);
      if (!columns) continue;
      for (const db::Row& column : *columns) {
        const auto field = [&](const char* key) {
          const auto it = column.find(key);
          return it == column.end() ? std::string() : it->second;
        };
        const std::string comment = field("columnComment");
        texts.push_back(comment.empty() ? field("columnName")
                                        : field("columnName") + " [" + comment + "]");
      }
    }
  }
  rc.ResData = std::move(hints);
}

void Db::SaveSql(ctx::ReqCtx& rc) const {
  form::DbSqlSaveForm saveForm;
  ginx::BindJsonAndValid(*rc.GinCtx, saveForm);
  rc.ReqParam = saveForm;
  const std::uint64_t dbId = GetDbId(rc);

  entity::Db info;
  biz::ErrIsNil(model::GetById(info, dbId), "该数据库信息不存在");

  entity::DbSql dbSql;
  dbSql.DbId = dbId;
  dbSql.CreatorId = AccountId(rc);
  dbSql.Type = saveForm.Type;
  const bool found = !model::GetBy(dbSql);
  dbSql.SetBaseInfo(rc.LoginAccount.get());
  dbSql.Sql = saveForm.Sql;
  // The answer is the same either way; a failed write is only logged.
  utils::Err err = found ? model::UpdateById(dbSql) : model::Insert(dbSql);
  if (err) global::Log->Error("保存sql内容失败: " + err->Text);
}

void Db::GetSql(ctx::ReqCtx& rc) const {
  const std::uint64_t dbId = GetDbId(rc);
  entity::DbSql dbSql;
  dbSql.DbId = dbId;
  dbSql.CreatorId = AccountId(rc);
  dbSql.Type = 1;
  if (!model::GetBy(dbSql)) rc.ResData = std::move(dbSql);
}

}  // namespace apis
