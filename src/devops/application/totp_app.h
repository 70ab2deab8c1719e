#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/model/login_account.h"
#include "base/utils/error.h"
#include "devops/domain/entity/account.h"
#include "devops/domain/repository/account.h"

namespace application {

/// Whether an account has a second factor, or one waiting for its first code.
struct TotpStatus {
  bool Enabled = false;
  bool Pending = false;
  /// Enrolment is mandatory (`server.require-totp`).
  bool Required = false;
};
BOOST_DESCRIBE_STRUCT(TotpStatus, (), (Enabled, Pending, Required))

/// The second factor of an account: enrolment, removal and the check of a code. Codes
/// are 6 digits for 30-second steps, one step either side accepted, each usable once.
/// Secrets are stored sealed with the default secret box.
class ITotp {
 public:
  virtual ~ITotp() = default;

  /// A new secret for account, kept waiting until Confirm, as an otpauth:// URI. Raises
  /// "动态口令已启用" when the account has one in use already.
  virtual std::string Begin(const model::LoginAccount& account) const = 0;

  /// Puts the waiting secret in use when code is its current code. Raises
  /// "请先生成动态口令密钥" when none waits and "动态口令错误" for a wrong code.
  virtual void Confirm(const model::LoginAccount& account, std::string_view code) const = 0;

  /// Removes the secret in use when code is its current code (and not used before).
  /// Raises "未启用动态口令" when there is none, "动态口令错误" for a wrong code.
  virtual void Remove(const model::LoginAccount& account, std::string_view code) const = 0;

  virtual TotpStatus Status(const model::LoginAccount& account) const = 0;
};

class totpApp final : public ITotp {
 public:
  explicit constexpr totpApp(const repository::Account& repo) : accountRepo(repo) {}

  std::string Begin(const model::LoginAccount& account) const override;
  void Confirm(const model::LoginAccount& account, std::string_view code) const override;
  void Remove(const model::LoginAccount& account, std::string_view code) const override;
  TotpStatus Status(const model::LoginAccount& account) const override;

 private:
  const repository::Account& accountRepo;
};

/// The one instance, over persistence::AccountDao.
extern const totpApp Totp;

/// Whether code is a current, unused code of the account's secret in use (its Id,
/// TotpSecret and TotpLastStep read); a code that passes is used up. The failure of
/// the database or of opening the secret as an error.
utils::Result<bool> CheckTotpCode(const repository::Account& repo, const entity::Account& account,
                                  std::string_view code);

/// Whether the configuration makes a second factor mandatory.
bool TotpRequired();

}  // namespace application
