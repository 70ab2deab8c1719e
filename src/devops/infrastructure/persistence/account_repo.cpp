#include "devops/infrastructure/persistence/account_repo.h"

#include <string>

#include "base/model/generic.h"

namespace persistence {
namespace {

using Meta = orm::Meta<entity::Account>;

// The fields named at run time, as the generic reads select them.
utils::Result<model::detail::Mask> Selection(std::initializer_list<std::string_view> cols) {
  if (cols.size() == 0) return model::detail::AllFields<entity::Account>();
  model::detail::Mask mask = 0;
  for (std::string_view name : cols) {
    const int k = Meta::IndexOf(name);
    if (k < 0) return utils::Error{"unknown field " + std::string(name) + " of Account"};
    mask |= model::detail::Mask{1} << k;
  }
  return mask;
}

std::string SelectSql(model::detail::Mask mask, const std::string& where) {
  const std::string table = orm::Quote(Meta::Table());
  return "SELECT " + model::detail::ColumnList(Meta::Columns(), mask, {}) + " FROM " + table +
         where + " ORDER BY " + table + ".`id`";
}

}  // namespace

const accountRepo AccountDao;

utils::Err accountRepo::GetAccount(entity::Account& condition,
                                   std::initializer_list<std::string_view> cols) const {
  auto mask = Selection(cols);
  if (!mask) return mask.Failure();
  std::vector<orm::Value> params;
  const std::string where = model::detail::Where(condition, params);
  return model::detail::ReadFirst(condition, *mask, SelectSql(*mask, where) + " LIMIT 1", params);
}

utils::Result<std::vector<entity::Account>> accountRepo::ListAccounts(
    const entity::Account& condition, std::initializer_list<std::string_view> cols) const {
  auto mask = Selection(cols);
  if (!mask) return mask.Failure();
  std::vector<orm::Value> params;
  const std::string sql = SelectSql(*mask, model::detail::Where(condition, params));
  std::vector<orm::Cell> cells = model::detail::CellsFor<entity::Account>(*mask);
  std::vector<entity::Account> rows;
  utils::Err err = model::detail::Read([&](orm::Conn& conn) {
    rows.clear();  // a unit run again after a dropped connection starts over
    return conn.Query(sql, params, cells, [&] {
      rows.emplace_back();
      model::detail::Fill(rows.back(), *mask, cells);
    });
  });
  if (err) return *err;
  return rows;
}

utils::Err accountRepo::Create(entity::Account& account) const {
  return model::Insert(account);
}

utils::Err accountRepo::UpdateById(const entity::Account& account) const {
  return model::UpdateById(account);
}

}  // namespace persistence
