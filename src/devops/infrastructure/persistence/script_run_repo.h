/*
 * Declares the life of a script run record: Create, then Finish with the same Id, then reads and
 * clean-up by age. The bulk methods return how many rows they changed.
 */
#pragma once

#include "devops/domain/repository/script_run.h"

namespace persistence {

/// The script run table through the generic data access; stateless.
class scriptRunRepo final : public repository::ScriptRun {
 public:
  constexpr scriptRunRepo() = default;

  utils::Err Create(entity::ScriptRun& run) const override;
  utils::Err Finish(const entity::ScriptRun& run) const override;
  std::optional<entity::ScriptRun> GetById(std::uint64_t id) const override;
  // onlyHosts has no default, so each caller has to state its host limit, even if null.
  model::PageResult<entity::ScriptRunHead> GetPageList(
      const entity::ScriptRun& condition, const model::PageParam& page,
      const std::vector<std::uint64_t>* onlyHosts) const override;
  utils::Result<std::int64_t> CloseLeftOpen() const override;
  utils::Result<std::int64_t> DeleteStartedBefore(const utils::DateTime& cutoff,
                                                  int limit) const override;
};

/// The one instance.
extern const scriptRunRepo ScriptRunDao;

}  // namespace persistence
