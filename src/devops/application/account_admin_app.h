#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/login_account.h"
#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/datetime.h"
#include "devops/application/access_app.h"
#include "devops/domain/entity/grant.h"
#include "devops/domain/repository/access.h"
#include "devops/domain/repository/account.h"

namespace application {

/// One account as the admin screens show it.
struct AccountRow {
  std::uint64_t Id = 0;
  std::string Username;
  std::string Role;
  bool Enabled = true;
  bool Totp = false;
  utils::OptDateTime CreateTime;
};
BOOST_DESCRIBE_STRUCT(AccountRow, (), (Id, Username, Role, Enabled, Totp, CreateTime))

/// The fields of an account to create (Id 0) or change; absent ones are kept.
struct AccountChange {
  std::uint64_t Id = 0;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::optional<std::string> Role;
  std::optional<bool> Enabled;
};

/// Accounts, host groups and grants, for admins. Every operation raises BizError
/// with the operator's text when the input is refused (the database's text logged),
/// and drops what the access check keeps of the accounts it changes.
class AccountAdmin {
 public:
  AccountAdmin(const repository::Account& accounts, const repository::Access& access,
               AccessControl& control)
      : accounts_(accounts), access_(access), control_(control) {}

  model::PageResult<AccountRow> Accounts(const model::PageParam& page) const;
  /// Creates (Id 0) or changes the account. On creation without a password, the
  /// generated one is returned (the only time it is shown).
  std::optional<std::string> SaveAccount(AccountChange& change,
                                         const model::LoginAccount* by) const;
  /// "不能删除最后一个管理员" for the last enabled admin.
  void DeleteAccount(std::uint64_t id) const;
  /// The account as the admin list shows it; "该账号不存在" when it is gone.
  AccountRow Me(std::uint64_t accountId) const;
  /// Own password: the old one must verify; the new one has at least 10 characters.
  void ChangePassword(std::uint64_t accountId, const std::string& oldPassword,
                      const std::string& newPassword) const;

  std::vector<repository::HostGroupRow> HostGroups() const;
  /// Inserts (Id 0) or renames the group; its hosts become machineIds. Returns its id.
  std::uint64_t SaveHostGroup(entity::HostGroup& group, std::vector<std::uint64_t> machineIds,
                              const model::LoginAccount* by) const;
  void DeleteHostGroup(std::uint64_t id) const;

  std::vector<entity::Grant> Grants(std::uint64_t accountId) const;
  /// Returns the grant's id (the existing one when the same grant is there already).
  std::uint64_t AddGrant(entity::Grant& grant, const model::LoginAccount* by) const;
  void DeleteGrant(std::uint64_t id) const;

 private:
  const repository::Account& accounts_;
  const repository::Access& access_;
  AccessControl& control_;
};

/// The one instance, over the persistence objects and Access().
const AccountAdmin& AccountAdminApp();

/// A password's length in characters (UTF-8 sequences; a stray byte counts as one).
std::size_t PasswordChars(std::string_view password);

}  // namespace application
