/*
 * Keeps the records of script runs: Create inserts a row, Finish adds the outcome, and rows are
 * read back singly or by page. A null end_time marks a run as open, which CloseLeftOpen uses to
 * settle rows Finish did not reach. Both bulk statements go through Affected, which returns their
 * row count.
 */
#include "devops/infrastructure/persistence/script_run_repo.h"

#include <string>
#include <vector>

#include "base/global/global.h"
#include "base/model/generic.h"

namespace persistence {

const scriptRunRepo ScriptRunDao;

utils::Err scriptRunRepo::Create(entity::ScriptRun& run) const {
  return model::Insert(run);
}

utils::Err scriptRunRepo::Finish(const entity::ScriptRun& run) const {
  // Only the outcome is named, so what Create stored about the run stays.
  return model::UpdateById(run, {"EndTime", "ExitStatus", "OutputBytes", "Output"});
}

std::optional<entity::ScriptRun> scriptRunRepo::GetById(std::uint64_t id) const {
  entity::ScriptRun run;
  if (utils::Err err = model::GetById(run, id)) {
    if (!err->Is(utils::ErrorKind::NotFound)) {
      global::Log->Error("读取脚本执行记录失败: " + err->Text);
    }
    return std::nullopt;
  }
  return run;
}

model::PageResult<entity::ScriptRunHead> scriptRunRepo::GetPageList(
    const entity::ScriptRun& condition, const model::PageParam& page,
    const std::vector<std::uint64_t>* onlyHosts) const {
  // Newest first, as head rows rather than the full entity.
  return model::GetPage<entity::ScriptRunHead>(page, condition, {"id desc"},
                                               {"machine_id", onlyHosts});
}

namespace {

utils::Result<std::int64_t> Affected(const std::string& sql,
                                     const std::vector<orm::Value>& params) {
  std::int64_t n = 0;
  utils::Err err = model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    auto r = conn.Exec(sql, params);
    if (!r) return r.Failure();
    n = static_cast<std::int64_t>(r->AffectedRows);
    return {};
  });
  if (err) return *err;
  return n;
}

}  // namespace

utils::Result<std::int64_t> scriptRunRepo::CloseLeftOpen() const {
  // Closes each open row, so call it while no run is in progress. The end becomes the start time,
  // or the present when there is none.
  return Affected(
      "UPDATE `t_script_run` SET `end_time` = COALESCE(`start_time`, NOW()) WHERE `end_time` IS "
      "NULL",
      {});
}

utils::Result<std::int64_t> scriptRunRepo::DeleteStartedBefore(const utils::DateTime& cutoff,
                                                               int limit) const {
  // Lowest ids go first, at most limit per call; a count below limit means nothing older is left.
  return Affected(
      "DELETE FROM `t_script_run` WHERE `start_time` < ? ORDER BY `id` LIMIT ?",
      {orm::Codec<utils::DateTime>::ToValue(cutoff), orm::Codec<std::int64_t>::ToValue(limit)});
}

}  // namespace persistence
