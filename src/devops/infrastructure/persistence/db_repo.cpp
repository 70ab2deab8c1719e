#include "devops/infrastructure/persistence/db_repo.h"

#include <string>
#include <vector>

namespace persistence {
const dbRepo DbDao;

model::PageResult<vo::SelectDataDbVO> dbRepo::GetDbList(
    const entity::Db& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  return model::GetPage<vo::SelectDataDbVO>(page, condition, orderBy);
}

utils::Err dbRepo::GetDb(entity::Db& condition,
                         std::initializer_list<std::string_view> cols) const {
  return model::GetBy(condition, cols);
}

std::optional<entity::Db> dbRepo::GetById(std::uint64_t id,
                                          std::initializer_list<std::string_view> cols) const {
  entity::Db record;
  if (model::GetById(record, id, cols)) return std::nullopt;
  return record;
}

}  // namespace persistence
