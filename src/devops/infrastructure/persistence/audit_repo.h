#pragma once

#include <memory>

#include "base/orm/pool.h"
#include "devops/domain/repository/audit.h"

namespace persistence {

/// The audit table. Searches use the default pool; inserts and deletes use the pool
/// given (the default one when none is), so that a writer of its own competes with no
/// request for a connection.
class auditRepo final : public repository::Audit {
 public:
  auditRepo() = default;
  explicit auditRepo(std::shared_ptr<orm::Pool> writes) : writes_(std::move(writes)) {}

  utils::Err InsertAll(const std::vector<entity::Audit>& rows) const override;
  utils::Result<std::uint64_t> DeleteBefore(const utils::DateTime& cutoff,
                                            int limit) const override;
  model::PageResult<entity::Audit> Search(const repository::AuditFilter& filter,
                                          const model::PageParam& page) const override;

 private:
  utils::Err Exec(const std::string& sql, const std::vector<orm::Value>& params,
                  std::uint64_t* affected) const;

  std::shared_ptr<orm::Pool> writes_;
};

/// The one instance.
extern const auditRepo AuditDao;

}  // namespace persistence
