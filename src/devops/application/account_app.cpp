#include "devops/application/account_app.h"

#include <string>

#include "base/model/generic.h"
#include "base/utils/password.h"
#include "devops/infrastructure/persistence/account_repo.h"

namespace application {

const accountApp Account(persistence::AccountDao);

utils::Err accountApp::GetAccount(entity::Account& condition,
                                  std::initializer_list<std::string_view> cols) const {
  return accountRepo.GetAccount(condition, cols);
}

utils::Result<entity::Account> accountApp::Authenticate(std::string_view username,
                                                        std::string_view password) const {
  entity::Account condition;
  condition.Username = std::string(username);
  auto rows = accountRepo.ListAccounts(condition, {"Id", "Username", "Password"});
  if (!rows) {
    utils::password::VerifyDummy(password);
    return rows.Failure();
  }
  bool hashChecked = false;
  for (entity::Account& row : *rows) {
    hashChecked = hashChecked || utils::password::IsHash(row.Password);
    if (utils::password::Verify(row.Password, password)) return std::move(row);
  }
  // No hash was tried (no such name, or only rows kept as typed): spend the time a
  // hash costs, so the answer's delay does not tell whether the name exists.
  if (!hashChecked) utils::password::VerifyDummy(password);
  return utils::Error{std::string(model::kRecordNotFound)};
}

}  // namespace application
