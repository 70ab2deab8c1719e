/*
 * Keeps a history row for a script run and removes rows past their retention. Record is the main
 * path: Begin inserts the row, the command runs, and End stores the outcome in that row. Database
 * failures are logged and do not stop the command. InitScriptRuns makes the one instance, closes
 * the rows left open and then starts the daily sweep.
 */
#include "devops/application/script_run_app.h"

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/utf8.h"
#include "devops/infrastructure/machine/cli.h"
#include "devops/infrastructure/persistence/script_run_repo.h"

namespace application {

namespace {

constexpr int kBatch = 1000;
constexpr std::chrono::milliseconds kSweepPeriod = std::chrono::hours(24);

std::unique_ptr<ScriptRuns>& Instance() {
  static std::unique_ptr<ScriptRuns> instance;
  return instance;
}

}  // namespace

std::string_view KeptOutput(std::string_view output, std::size_t max) {
  return output.substr(0, utils::Utf8Floor(output, max));
}

// The settings are copied, while repo is held by reference and has to outlive the object.
ScriptRuns::ScriptRuns(const config::Script& settings, const repository::ScriptRun& repo)
    : settings_(settings), repo_(repo) {}

ScriptRuns::~ScriptRuns() = default;

// Works on its own copy of the row. Id, end time and exit status are reset, so whatever the caller
// left in them is not stored.
std::optional<entity::ScriptRun> ScriptRuns::Begin(entity::ScriptRun row) const {
  row.Id = 0;
  // The columns hold text: a parameter given as bytes that are no UTF-8 must not cost the row.
  row.Script = utils::ToValidUtf8(row.Script);
  row.StartTime = utils::DateTime::Now(true);
  row.EndTime.reset();
  row.ExitStatus.reset();
  if (utils::Err err = repo_.Create(row)) {
    global::Log->Error("写入脚本执行记录失败 [machineId: " + std::to_string(row.MachineId) +
                       ", scriptId: " + std::to_string(row.ScriptId) + "]: " + err->Text);
    return std::nullopt;
  }
  return row;
}

void ScriptRuns::End(entity::ScriptRun& row, std::optional<int> exitStatus, std::string_view output,
                     std::size_t producedBytes) const {
  row.EndTime = utils::DateTime::Now(true);
  if (exitStatus) {
    row.ExitStatus = *exitStatus;
  } else {
    row.ExitStatus.reset();
  }
  // Replacing bytes that are no UTF-8 may lengthen the text: cut again afterwards.
  row.Output = std::string(KeptOutput(utils::ToValidUtf8(KeptOutput(output))));
  // Counts what the command produced, so it can exceed the length of the kept output.
  row.OutputBytes = static_cast<std::int64_t>(producedBytes);
  if (utils::Err err = repo_.Finish(row)) {
    global::Log->Error("更新脚本执行记录失败 [runId: " + std::to_string(row.Id) +
                       "]: " + err->Text);
  }
}

utils::Result<machine::RunOutcome> ScriptRuns::Record(const entity::ScriptRun& start,
                                                      machine::Cli& cli, const std::string& shell,
                                                      const machine::RunOptions& options,
                                                      std::uint64_t* rowId) const {
  std::optional<entity::ScriptRun> row = Begin(start);
  // Set before the command starts, so the id is already in place while it runs.
  if (row && rowId != nullptr) *rowId = row->Id;
  auto outcome = cli.Execute(shell, options);
  if (!row) return outcome;
  // A command that could not be started still gets its row ended, with no status and 0 bytes.
  if (!outcome) {
    End(*row, std::nullopt, {}, 0);
  } else {
    // An abandoned run stores no status, even if its report holds one.
    const std::optional<int> status =
        outcome->Abandoned ? std::nullopt : machine::ExitStatusOf(outcome->Report);
    End(*row, status, outcome->Output, outcome->ProducedBytes);
  }
  return outcome;
}

void ScriptRuns::CloseLeftOpen() const {
  auto n = repo_.CloseLeftOpen();
  if (!n) {
    global::Log->Error("结束未完成的脚本执行记录失败: " + n.Failure().Text);
  } else if (*n > 0) {
    global::Log->Info("已结束上次运行未完成的脚本执行记录: " + std::to_string(*n));
  }
}

std::int64_t ScriptRuns::Sweep(const utils::DateTime& now) const {
  utils::DateTime cutoff = now;
  // The LL factors make the product 64 bits wide, which it needs: 30 days are 2592000000000
  // microseconds, far beyond a 32-bit int.
  cutoff.UnixMicros -= settings_.HistoryDays * 86400LL * 1000000LL;
  std::int64_t removed = 0;
  // Deletes in portions: 2500 expired rows take calls of 1000, 1000 and 500, and the short one
  // ends the loop. Exactly 1000 rows cost one more call, which removes none. After a failure the
  // count so far is returned.
  for (;;) {
    auto n = repo_.DeleteStartedBefore(cutoff, kBatch);
    if (!n) {
      global::Log->Error("删除过期的脚本执行记录失败: " + n.Failure().Text);
      return removed;
    }
    removed += *n;
    if (*n < kBatch) return removed;
  }
}

void ScriptRuns::SweepAndReport() const {
  const std::int64_t removed = Sweep(utils::DateTime::Now(true));
  if (removed > 0) global::Log->Info("已删除过期的脚本执行记录: " + std::to_string(removed));
}

void ScriptRuns::StartSweeper() {
  sweeper_.Start([this] { SweepAndReport(); }, kSweepPeriod);
}

model::PageResult<entity::ScriptRunHead> ScriptRuns::GetPageList(
    const entity::ScriptRun& condition, const model::PageParam& page,
    const std::vector<std::uint64_t>* onlyHosts) const {
  return repo_.GetPageList(condition, page, onlyHosts);
}

std::optional<entity::ScriptRun> ScriptRuns::GetById(std::uint64_t id) const {
  return repo_.GetById(id);
}

ScriptRuns* ScriptRunService() {
  return Instance().get();
}

// Has to be called before any script runs, since CloseLeftOpen ends open rows and would take a
// live run for an abandoned one.
void InitScriptRuns(const config::Config& conf) {
  Instance() = std::make_unique<ScriptRuns>(conf.Script, persistence::ScriptRunDao);
  Instance()->CloseLeftOpen();
  Instance()->StartSweeper();
}

}  // namespace application
