#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/datetime.h"
#include "base/utils/error.h"
#include "devops/domain/entity/script_run.h"

namespace repository {

/// Reads and writes of the script run history.
class ScriptRun {
 public:
  virtual ~ScriptRun() = default;

  /// Inserts the row; its new id is written back.
  virtual utils::Err Create(entity::ScriptRun& run) const = 0;

  /// Writes the end of a run: end time, exit status (null included), output and its
  /// byte count.
  virtual utils::Err Finish(const entity::ScriptRun& run) const = 0;

  /// The row with that id; none when there is none or it cannot be read (the cause of a
  /// failed read is logged).
  virtual std::optional<entity::ScriptRun> GetById(std::uint64_t id) const = 0;

  /// One page of rows, without their script and output, matching the non-zero MachineId
  /// and ScriptId, newest first; when onlyHosts is given, only the runs on those hosts
  /// are counted and listed.
  virtual model::PageResult<entity::ScriptRunHead> GetPageList(
      const entity::ScriptRun& condition, const model::PageParam& page,
      const std::vector<std::uint64_t>* onlyHosts) const = 0;

  /// Ends every row that has no end time, at its start time; how many there were.
  virtual utils::Result<std::int64_t> CloseLeftOpen() const = 0;

  /// Deletes up to limit rows that started before cutoff; how many went.
  virtual utils::Result<std::int64_t> DeleteStartedBefore(const utils::DateTime& cutoff,
                                                          int limit) const = 0;
};

}  // namespace repository
