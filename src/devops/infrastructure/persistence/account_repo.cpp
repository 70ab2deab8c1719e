/*
 * Serves the account table mostly by forwarding to the generic model functions, which build the
 * SQL from the entity. ClaimTotpStep is the exception: it writes its own conditional UPDATE,
 * because the comparison with the stored step and the change must be one operation.
 */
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
  return model::GetAll(condition, cols);
}

utils::Err accountRepo::Create(entity::Account& account) const {
  return model::Insert(account);
}

utils::Err accountRepo::UpdateById(const entity::Account& account) const {
  return model::UpdateById(account);
}

utils::Err accountRepo::UpdateById(const entity::Account& account,
                                   std::initializer_list<std::string_view> written) const {
  return model::UpdateById(account, written);
}

utils::Result<bool> accountRepo::ClaimTotpStep(std::uint64_t id, std::int64_t step) const {
  // One conditional statement, so two requests with the same code cannot both pass.
  static const std::string sql =
      "UPDATE `t_account` SET `totp_last_step` = ? WHERE `id` = ? AND `totp_last_step` < ?";
  // The order follows the placeholders: new step, id, and the step again for the comparison.
  const std::vector<orm::Value> params{orm::Codec<std::int64_t>::ToValue(step),
                                       orm::Codec<std::uint64_t>::ToValue(id),
                                       orm::Codec<std::int64_t>::ToValue(step)};
  bool claimed = false;
  utils::Err err = model::detail::Write([&](orm::Conn& conn) -> utils::Err {
    auto r = conn.Exec(sql, params);
    if (!r) return r.Failure();
    // With 99 stored, step 100 changes one row and is claimed; a second 100 fails 100 < 100 and
    // changes none. An unknown id also gives false, while a failed statement gives an error.
    claimed = r->AffectedRows == 1;
    return {};
  });
  if (err) return *err;
  return claimed;
}

}  // namespace persistence
