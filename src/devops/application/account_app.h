#pragma once

#include <initializer_list>
#include <string_view>

#include "base/utils/error.h"
#include "devops/application/login_throttle.h"
#include "devops/domain/entity/account.h"
#include "devops/domain/repository/account.h"

namespace application {

/// The account service.
class IAccount {
 public:
  virtual ~IAccount() = default;

  /// Fills condition from the first account matching its non-empty fields, reading
  /// only the named fields; an error when none matches.
  virtual utils::Err GetAccount(entity::Account& condition,
                                std::initializer_list<std::string_view> cols = {}) const = 0;

  /// The first account, in id order, named username whose stored password verifies
  /// password (the id, user name, password, disabled and TOTP fields are read). "record
  /// not found" (Kind NotFound) when none does, the database's text when the accounts
  /// cannot be read. A missing name costs as much time as a wrong password.
  ///
  /// When that account has a second factor, totpCode must be a current unused code of
  /// it: raises "需要动态口令" when it is empty (counted neither way) and "动态口令错误"
  /// when it is wrong (a failure for the throttle).
  ///
  /// A wrong name or password counts as a failure of the name and of clientIp in the
  /// throttle (a database failure counts for nothing). When either has too many recent
  /// failures, raises BizError "登录失败次数过多，请稍后再试" without checking the
  /// password, and logs the refusal's reason.
  virtual utils::Result<entity::Account> Login(LoginThrottle& throttle, std::string_view username,
                                               std::string_view password, std::string_view totpCode,
                                               std::string_view clientIp) const = 0;
};

class accountApp final : public IAccount {
 public:
  explicit constexpr accountApp(const repository::Account& repo) : accountRepo(repo) {}

  utils::Err GetAccount(entity::Account& condition,
                        std::initializer_list<std::string_view> cols = {}) const override;
  utils::Result<entity::Account> Login(LoginThrottle& throttle, std::string_view username,
                                       std::string_view password, std::string_view totpCode,
                                       std::string_view clientIp) const override;

 private:
  const repository::Account& accountRepo;
};

/// The one instance, over persistence::AccountDao.
extern const accountApp Account;

}  // namespace application
