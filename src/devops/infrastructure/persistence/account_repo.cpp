#include "devops/infrastructure/persistence/account_repo.h"

#include <string>

#include "base/model/generic.h"

namespace persistence {
const accountRepo AccountDao;

utils::Err accountRepo::GetAccount(entity::Account& condition,
                                   std::initializer_list<std::string_view> cols) const {
  return model::GetBy(condition, cols);
}

utils::Result<std::vector<entity::Account>> accountRepo::ListAccounts(
    const entity::Account& condition, std::initializer_list<std::string_view> cols) const {
  auto mask = model::detail::SelectionOf<entity::Account>(cols);
  if (!mask) return mask.Failure();
  std::vector<orm::Value> params;
  const std::string sql = model::detail::SelectInIdOrder<entity::Account>(
      *mask, model::detail::Where(condition, params));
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
