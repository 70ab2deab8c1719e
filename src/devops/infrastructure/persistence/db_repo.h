/*
 * Declares how registered databases are paged, looked up, changed and counted behind the
 * repository interface, with no state between calls. The return type tells how much a caller
 * learns: an optional cannot tell a missing row from a failed read, while Err and Result carry the
 * failure.
 */
#pragma once

#include "devops/domain/repository/db.h"

namespace persistence {

/// The registered database table through the generic data access; stateless.
class dbRepo final : public repository::Db {
 public:
  constexpr dbRepo() = default;

  model::PageResult<entity::Db> GetDbList(
      const entity::Db& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {},
      const std::vector<std::uint64_t>* onlyIds = nullptr) const override;
  // The found row can only come back through condition, hence the non-const reference.
  utils::Err GetDb(entity::Db& condition,
                   std::initializer_list<std::string_view> cols = {}) const override;
  std::optional<entity::Db> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const override;
  utils::Result<std::vector<entity::Db>> ListDbs(
      std::initializer_list<std::string_view> cols = {}) const override;
  utils::Err Create(entity::Db& db) const override;
  utils::Err Update(const entity::Db& db) const override;
  utils::Err DeleteWithSql(std::uint64_t id) const override;
  utils::Result<std::int64_t> CountSealedElsewhere(std::string_view fingerprint) const override;
};

/// The one instance.
extern const dbRepo DbDao;

}  // namespace persistence
