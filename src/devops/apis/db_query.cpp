/*
 * Runs one reading statement against a registered database and returns its rows either as a JSON
 * grid or as a CSV download. The grid query is entered in Running under its id, database and
 * account before the instance is opened, and a separate cancel request finds it there and stops it
 * over a Killer. Both paths trim the text and check that it only reads before they ask for an
 * instance. The grid is collected within row and byte bounds and answered as a whole, while the
 * export sends rows as they arrive, so its errors are handled differently once output has begun.
 */
#include "devops/apis/db_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/sql_lexer.h"
#include "devops/apis/db.h"
#include "devops/apis/form/db_query_form.h"
#include "devops/infrastructure/db/csv_export.h"
#include "devops/infrastructure/db/query_grid.h"

namespace apis {
namespace {

constexpr std::string_view kQueryFailed = "查询失败: %s";

// Text of blanks alone gives an empty view, which the callers then refuse. The result points into
// s, so s must outlive it or be copied, as the callers do.
std::string_view TrimWhiteSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::uint64_t AccountId(const ctx::ReqCtx& rc) {
  return rc.LoginAccount ? rc.LoginAccount->Id : 0;
}

// Returned by value, with the defaults of config::Db when no configuration is loaded.
config::Db Limits() {
  return global::Config ? global::Config->Db : config::Db{};
}

// The console runs reading statements only; INTO would write a file or a variable.
void CheckReadOnly(std::string_view sql) {
  const bool reads = db::IsReadStatement(sql) && !utils::SqlHasKeyword(sql, "INTO");
  biz::IsTrue(reads, kQueryFailed, db::kNotSelect);
}

// The smaller of the request and the configured limit: 5000 asked with a MaxRows of 2000 gives
// 2000. Zero or less is refused, so a negative number never reaches the unsigned cast.
std::size_t RowBound(std::int64_t asked) {
  biz::IsTrue(asked > 0, "maxRows错误");
  return static_cast<std::size_t>(std::min(asked, Limits().MaxRows));
}

// A configured value of 0 or less means no byte limit, expressed as the largest size_t.
std::size_t ByteBound() {
  const std::int64_t bytes = Limits().MaxResultBytes;
  return bytes > 0 ? static_cast<std::size_t>(bytes) : static_cast<std::size_t>(-1);
}

// <name>-<YYYYMMDD-HHMMSS>.csv in the service's local time.
std::string ExportName(std::string_view name) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return fmt::format("{}-{}.csv", name, stamp);
}

}  // namespace

void DbQuery::Query(ctx::ReqCtx& rc) const {
  form::DbQueryForm queryForm;
  ginx::BindJsonAndValid(*rc.GinCtx, queryForm);
  const std::string sql(TrimWhiteSpace(queryForm.Sql));
  rc.ReqParam = sql;
  biz::NotEmpty(sql, "sql不能为空");
  const std::uint64_t dbId = GetDbId(rc);
  std::string queryId = queryForm.QueryId;
  if (queryId.empty()) {
    queryId = db::NewQueryId();
  } else {
    biz::IsTrue(db::ValidQueryId(queryId), "queryId错误");
  }
  const std::size_t maxRows = RowBound(queryForm.MaxRows);
  CheckReadOnly(sql);

  // Known before the instance is opened, so a cancel may come at once.
  auto entry = Running->Add(queryId, dbId, AccountId(rc));
  biz::IsTrue(static_cast<bool>(entry), kQueryFailed, entry ? std::string() : entry.Failure().Text);
  // This refers to an object reached through entry, so entry has to stay in scope until the last
  // use of running below.
  db::RunningQuery& running = (*entry)->Query();
  auto instance = DbApp->GetDbInstance(dbId);

  db::GridRows grid(maxRows, ByteBound());
  const auto start = std::chrono::steady_clock::now();
  utils::Err err = instance->Query(sql, grid, &running);
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  // Tested before err, so a cancelled query is reported as cancelled whatever error the driver
  // returned, and even if rows had arrived.
  biz::IsTrue(!running.Cancelled(), kQueryFailed, "查询已取消");
  // An error after truncation is ignored and the rows kept so far are answered. Otherwise a full
  // grid gets the too-large text, and anything else the error's own text.
  if (err && !grid.Truncated()) {
    biz::IsTrue(!grid.Full(), kQueryFailed, db::TooLargeText(Limits().MaxResultBytes));
    biz::IsTrue(false, kQueryFailed, err->Text);
  }

  // The pieces form a JSON object that is still open; the tail adds the last keys and the closing
  // brace. With 12.34 ms it begins ,"truncated":false,"elapsedMs":12.3 and so must come last.
  std::vector<std::string> pieces = grid.TakePieces();
  std::string tail = fmt::format(",\"truncated\":{},\"elapsedMs\":{:.1f},\"queryId\":",
                                 grid.Truncated() ? "true" : "false", elapsed.count());
  utils::json::AppendString(tail, queryId);
  tail += '}';
  pieces.push_back(std::move(tail));
  rc.ResJsonPieces = std::move(pieces);
}

void DbQuery::Cancel(ctx::ReqCtx& rc) const {
  const std::uint64_t dbId = GetDbId(rc);
  const std::string queryId = rc.GinCtx->Param("queryId");
  rc.ReqParam = queryId;
  auto running = Running->Find(queryId, dbId);
  biz::IsTrue(running != nullptr, "查询不存在或已结束");
  // An account can stop only the queries it started, even when it knows the id of another's.
  biz::IsTrue(running->AccountId == AccountId(rc), "只能取消自己发起的查询");

  auto killer = DbApp->GetDbInstance(dbId)->Killer();
  biz::ErrIsNil(killer.ErrOrNone(), "取消查询失败: %s",
                killer ? std::string() : killer.Failure().Text);
  utils::Err err = running->Cancel(*killer);
  biz::ErrIsNil(err, "取消查询失败: %s", err ? err->Text : std::string());
}

void DbQuery::Export(ctx::ReqCtx& rc) const {
  web::Context& g = *rc.GinCtx;
  const std::string sql(TrimWhiteSpace(g.Query("sql").value_or("")));
  rc.ReqParam = sql;
  biz::NotEmpty(sql, "sql不能为空");
  const std::string format = g.Query("format").value_or("csv");
  biz::IsTrue(format == "csv", "不支持的导出格式: %s", format);
  const std::uint64_t dbId = GetDbId(rc);
  CheckReadOnly(sql);
  auto instance = DbApp->GetDbInstance(dbId);
  const auto record = DbApp->GetById(dbId);
  // The file name falls back to the id when the record is gone or unnamed, such as db7 for id 7.
  const std::string name =
      record && !record->Name.empty() ? record->Name : "db" + std::to_string(dbId);
  const std::string filename = ExportName(name);

  // Set before streaming may begin, and taken back below if nothing was sent, so that such a
  // failure can still be answered as an ordinary error.
  rc.noRes = true;
  db::CsvRows csv(
      [&] { return ginx::StartDownloadStream(g, filename, -1, "text/csv; charset=utf-8"); },
      [&](std::string_view bytes) { return g.StreamWrite(bytes); });
  utils::Err err = instance->Query(sql, csv);
  if (!err && csv.Finish()) return;
  if (!csv.Started()) {
    rc.noRes = false;
    biz::IsTrue(false, kQueryFailed, err ? err->Text : std::string());
  }
  // The header is out: the body is left unended, so the client sees a cut transfer.
  g.AbortStream();
  global::Log->Warn(fmt::format("导出查询结果中断 ({} 行后): {}", csv.RowCount(),
                                err ? err->Text : "the client stopped reading"));
}

}  // namespace apis
