#pragma once

#include "devops/domain/repository/db_sql.h"

namespace persistence {

/// The saved SQL table through the generic data access; stateless.
class dbSqlRepo final : public repository::DbSql {
 public:
  constexpr dbSqlRepo() = default;

  std::optional<entity::DbSql> Find(std::uint64_t dbId, std::uint64_t ownerId,
                                    int type) const override;
  utils::Err Save(entity::DbSql& row) const override;
};

/// The one instance.
extern const dbSqlRepo DbSqlDao;

}  // namespace persistence
