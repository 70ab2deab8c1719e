#pragma once

#include <cstdint>
#include <optional>

#include "base/utils/error.h"
#include "devops/domain/entity/db_sql.h"

namespace repository {

/// The SQL texts accounts keep per registered database.
class DbSql {
 public:
  virtual ~DbSql() = default;

  /// The text of that database, owner and type; none when there is none or it cannot
  /// be read.
  virtual std::optional<entity::DbSql> Find(std::uint64_t dbId, std::uint64_t ownerId,
                                            int type) const = 0;
  /// Writes the row: an update when it has an id, else an insert.
  virtual utils::Err Save(entity::DbSql& row) const = 0;
};

}  // namespace repository
