#include "devops/infrastructure/persistence/db_repo.h"

#include <string>
#include <vector>

namespace persistence {
namespace {

using Meta = orm::Meta<entity::Db>;

// The fields named at run time, as the generic reads select them.
utils::Result<model::detail::Mask> Selection(std::initializer_list<std::string_view> cols) {
  if (cols.size() == 0) return model::detail::AllFields<entity::Db>();
  model::detail::Mask mask = 0;
  for (std::string_view name : cols) {
    const int k = Meta::IndexOf(name);
    if (k < 0) return utils::Error{"unknown field " + std::string(name) + " of Db"};
    mask |= model::detail::Mask{1} << k;
  }
  return mask;
}

utils::Err ReadFirstWhere(entity::Db& record, std::initializer_list<std::string_view> cols,
                          const std::string& where, const std::vector<orm::Value>& params) {
  auto mask = Selection(cols);
  if (!mask) return mask.Failure();
  const std::string table = orm::Quote(Meta::Table());
  const std::string sql = "SELECT " + model::detail::ColumnList(Meta::Columns(), *mask, {}) +
                          " FROM " + table + where + " ORDER BY " + table + ".`id` LIMIT 1";
  return model::detail::ReadFirst(record, *mask, sql, params);
}

}  // namespace

const dbRepo DbDao;

model::PageResult<vo::SelectDataDbVO> dbRepo::GetDbList(
    const entity::Db& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  return model::GetPage<vo::SelectDataDbVO>(page, condition, orderBy);
}

utils::Err dbRepo::GetDb(entity::Db& condition,
                         std::initializer_list<std::string_view> cols) const {
  std::vector<orm::Value> params;
  const std::string where = model::detail::Where(condition, params);
  return ReadFirstWhere(condition, cols, where, params);
}

std::optional<entity::Db> dbRepo::GetById(std::uint64_t id,
                                          std::initializer_list<std::string_view> cols) const {
  entity::Db record;
  const std::vector<orm::Value> params{orm::Codec<std::uint64_t>::ToValue(id)};
  if (ReadFirstWhere(record, cols, " WHERE " + orm::Quote(Meta::Table()) + ".`id` = ?", params)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace persistence
