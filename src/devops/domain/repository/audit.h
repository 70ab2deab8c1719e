#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/datetime.h"
#include "base/utils/error.h"
#include "devops/domain/entity/audit.h"

namespace repository {

/// What a search of the audit trail keeps: every given filter must hold.
struct AuditFilter {
  std::uint64_t AccountId = 0;
  std::uint64_t MachineId = 0;
  std::optional<utils::DateTime> From;  // at or after
  std::optional<utils::DateTime> To;    // at or before
  /// Found in the description, path, parameters, account name or message.
  std::string Text;
};

/// Reads and writes of the audit table.
class Audit {
 public:
  virtual ~Audit() = default;

  /// Inserts the rows in one statement; all or none.
  virtual utils::Err InsertAll(const std::vector<entity::Audit>& rows) const = 0;

  /// Removes at most limit rows older than cutoff; how many went.
  virtual utils::Result<std::uint64_t> DeleteBefore(const utils::DateTime& cutoff,
                                                    int limit) const = 0;

  /// One page of the matching rows, newest first; the list absent when unreadable.
  virtual model::PageResult<entity::Audit> Search(const AuditFilter& filter,
                                                  const model::PageParam& page) const = 0;
};

}  // namespace repository
