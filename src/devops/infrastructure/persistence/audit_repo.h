#pragma once

#include "devops/domain/repository/audit.h"

namespace persistence {

/// The audit table through the generic data access; stateless.
class auditRepo final : public repository::Audit {
 public:
  constexpr auditRepo() = default;

  utils::Err InsertAll(const std::vector<entity::Audit>& rows) const override;
  utils::Result<std::uint64_t> DeleteBefore(const utils::DateTime& cutoff,
                                            int limit) const override;
  model::PageResult<entity::Audit> Search(const repository::AuditFilter& filter,
                                          const model::PageParam& page) const override;
};

/// The one instance.
extern const auditRepo AuditDao;

}  // namespace persistence
