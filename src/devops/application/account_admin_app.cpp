/*
 * Manages accounts, host groups and grants on top of the two repositories. A change is checked
 * first, then written, and then the access check is told to forget what it holds, so that the next
 * request reads the new role or grants. Refused input and failed reads or writes both leave as
 * business errors, which is why the methods have no error results. Two rules span several methods:
 * an enabled admin must remain, and passwords pass through one place that checks their length and
 * hashes them.
 */
#include "devops/application/account_admin_app.h"

#include <sodium.h>

#include <algorithm>

#include "base/biz/biz_error.h"
#include "base/model/generic.h"
#include "base/utils/base64url.h"
#include "base/utils/password.h"
#include "base/utils/utf8.h"
#include "devops/domain/entity/db.h"
#include "devops/domain/entity/machine.h"
#include "devops/infrastructure/persistence/access_repo.h"
#include "devops/infrastructure/persistence/account_repo.h"

namespace application {
namespace {

constexpr std::string_view kNoAccount = "该账号不存在";
constexpr std::string_view kNoUsername = "用户名不能为空";
constexpr std::string_view kUsernameTaken = "用户名已存在";
constexpr std::string_view kBadRole = "角色错误";
constexpr std::string_view kShortPassword = "密码长度不能少于10位";
constexpr std::string_view kWrongPassword = "原密码错误";
constexpr std::string_view kLastAdmin = "不能删除最后一个管理员";
constexpr std::string_view kLastAdminKept = "不能停用或降级最后一个管理员";
constexpr std::string_view kNoGroupName = "分组名称不能为空";
constexpr std::string_view kNoGroup = "该分组不存在";
constexpr std::string_view kNoMachine = "该机器不存在";
constexpr std::string_view kNoDb = "数据库信息不存在";
constexpr std::string_view kBadKind = "授权类型错误";
constexpr std::string_view kSaveFailed = "保存失败";
constexpr std::string_view kDeleteFailed = "删除失败";
constexpr std::string_view kReadFailed = "查询失败";
constexpr std::size_t kMinPasswordChars = 10;

// The columns the admin list reads.
struct AccountListRow {
  std::uint64_t Id = 0;
  std::string Username;
  std::string Role;
  std::int8_t Disabled = 0;
  std::string TotpSecret;  // sealed; read only to tell whether there is one
  utils::OptDateTime CreateTime;
};
BOOST_DESCRIBE_STRUCT(AccountListRow, (), (Id, Username, Role, Disabled, TotpSecret, CreateTime))

std::string GeneratedPassword() {
  // 12 random bytes encode to exactly 16 base64url characters without padding, above the minimum
  // of 10 that HashOf enforces.
  unsigned char raw[12];
  randombytes_buf(raw, sizeof raw);
  std::string out = utils::Base64UrlEncode({reinterpret_cast<const char*>(raw), sizeof raw});
  sodium_memzero(raw, sizeof raw);
  return out;
}

// Raises for a short password before the hashing work is done. The length counts characters: four
// Chinese characters take 12 bytes but are still refused.
std::string HashOf(const std::string& password) {
  biz::IsTrue(PasswordChars(password) >= kMinPasswordChars, kShortPassword);
  auto hash = utils::password::Hash(password);
  biz::ErrIsNil(hash.ErrOrNone(), kSaveFailed);
  return std::move(*hash);
}

// Gives none for id 0 or a missing row and raises on any other read failure, so an outage is not
// reported as a missing account. Just the listed columns are loaded; the other fields keep their
// defaults and must not be relied on by callers.
std::optional<entity::Account> AccountById(const repository::Account& repo, std::uint64_t id) {
  if (id == 0) return std::nullopt;
  entity::Account a;
  a.Id = id;
  if (utils::Err err = repo.GetAccount(a, {"Id", "Username", "Password", "Role", "Disabled"})) {
    if (!err->Is(utils::ErrorKind::NotFound)) biz::ErrIsNil(err, kReadFailed);
    return std::nullopt;
  }
  return a;
}

// The account's own row is left out, so saving it under its present name passes. Creation gives 0
// for self, which excludes no stored row.
bool NameTaken(const repository::Account& repo, const std::string& name, std::uint64_t self) {
  entity::Account cond;
  cond.Username = name;
  auto rows = repo.ListAccounts(cond, {"Id"});
  biz::ErrIsNil(rows.ErrOrNone(), kReadFailed);
  return std::any_of(rows->begin(), rows->end(),
                     [&](const entity::Account& a) { return a.Id != self; });
}

bool IsEnabledAdmin(const entity::Account& a) {
  return a.Role == "admin" && a.Disabled == 0;
}

// A missing row is false, while other read failures raise: otherwise a database error would look
// like a wrong id to the operator.
template <class T>
bool Exists(std::uint64_t id) {
  if (id == 0) return false;
  T row;
  utils::Err err = model::GetById(row, id, "Id");
  if (!utils::Is(err, utils::ErrorKind::NotFound)) biz::ErrIsNil(err, kReadFailed);
  return !err;
}

}  // namespace

std::size_t PasswordChars(std::string_view password) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < password.size(); ++n) {
    // The step is at least 1, so a byte that starts no valid sequence cannot stall the loop. "a密"
    // takes steps of 1 and 3 bytes and counts 2.
    i += std::max<std::size_t>(1, utils::Utf8Len(password, i));
  }
  return n;
}

// Shares the AccessControl that the request pipeline asks, so a Forget here clears the cache that
// requests read.
const AccountAdmin& AccountAdminApp() {
  static const AccountAdmin app(persistence::AccountDao, persistence::AccessDao, Access());
  return app;
}

model::PageResult<AccountRow> AccountAdmin::Accounts(const model::PageParam& page) const {
  const model::PageResult<AccountListRow> rows =
      model::GetPage<AccountListRow>(page, entity::Account{}, {"id asc"});
  model::PageResult<AccountRow> out;
  out.Total = rows.Total;
  // An absent list stays absent instead of becoming an empty one.
  if (!rows.List) return out;
  out.List.emplace();
  // The sealed TOTP secret is reduced to a yes or no here and goes no further.
  for (const AccountListRow& r : *rows.List) {
    out.List->push_back(
        {r.Id, r.Username, r.Role, r.Disabled == 0, !r.TotpSecret.empty(), r.CreateTime});
  }
  return out;
}

std::optional<std::string> AccountAdmin::SaveAccount(AccountChange& change,
                                                     const model::LoginAccount* by) const {
  // These checks serve both creation and change, and run before any query.
  if (change.Role) biz::IsTrue(perm::ParseRole(*change.Role).has_value(), kBadRole);
  if (change.Username) biz::NotEmpty(*change.Username, kNoUsername);

  if (change.Id == 0) {
    biz::IsTrue(change.Username.has_value(), kNoUsername);
    biz::IsTrue(change.Role.has_value(), kBadRole);
    biz::IsTrue(!NameTaken(accounts_, *change.Username, 0), kUsernameTaken);
    std::optional<std::string> generated;
    // Only an absent password is replaced. An empty one that was given goes to HashOf and is
    // refused as too short.
    if (!change.Password) generated = GeneratedPassword();
    entity::Account a;
    a.Username = *change.Username;
    a.Password = HashOf(generated ? *generated : *change.Password);
    a.Role = *change.Role;
    a.Disabled = change.Enabled.value_or(true) ? 0 : 1;
    a.SetBaseInfo(by);
    biz::ErrIsNil(accounts_.Create(a), kSaveFailed);
    // Hands the new id back through the caller's object, since the return value carries the
    // generated password.
    change.Id = a.Id;
    return generated;
  }

  auto stored = AccountById(accounts_, change.Id);
  biz::NotNil(stored, kNoAccount);
  if (change.Username) {
    biz::IsTrue(!NameTaken(accounts_, *change.Username, change.Id), kUsernameTaken);
  }
  // Works out the state after the change, with absent fields taken from the stored row. For an
  // enabled admin and a change holding only Enabled = false, the role stays "admin" but the result
  // is false, so another enabled admin must exist.
  const bool staysAdmin = change.Role.value_or(stored->Role) == "admin" &&
                          change.Enabled.value_or(stored->Disabled == 0);
  if (IsEnabledAdmin(*stored) && !staysAdmin) {
    auto others = access_.CountOtherEnabledAdmins(change.Id);
    biz::ErrIsNil(others.ErrOrNone(), kReadFailed);
    biz::IsTrue(*others > 0, kLastAdminKept);
  }
  // Starts from an empty entity, not the stored row, so that fields absent from the change keep
  // their zero values and the update leaves those columns alone.
  entity::Account a;
  a.Id = change.Id;
  if (change.Username) a.Username = *change.Username;
  if (change.Password) a.Password = HashOf(*change.Password);
  if (change.Role) a.Role = *change.Role;
  if (change.Enabled) a.Disabled = *change.Enabled ? 0 : 1;
  a.SetBaseInfo(by);
  // Enabling writes a zero, which a plain update would skip.
  if (change.Enabled && *change.Enabled) {
    biz::ErrIsNil(model::UpdateById(a, {"Disabled"}), kSaveFailed);
  } else {
    biz::ErrIsNil(accounts_.UpdateById(a), kSaveFailed);
  }
  // Must follow the write: dropped earlier, the old standing could be read and cached again by a
  // request arriving in between.
  control_.Forget(change.Id);
  return std::nullopt;
}

void AccountAdmin::DeleteAccount(std::uint64_t id) const {
  auto stored = AccountById(accounts_, id);
  biz::NotNil(stored, kNoAccount);
  // A disabled admin or another role can go without the count, as removing it does not lower the
  // number of enabled admins.
  if (IsEnabledAdmin(*stored)) {
    auto others = access_.CountOtherEnabledAdmins(id);
    biz::ErrIsNil(others.ErrOrNone(), kReadFailed);
    biz::IsTrue(*others > 0, kLastAdmin);
  }
  biz::ErrIsNil(access_.DeleteAccount(id), kDeleteFailed);
  control_.Forget(id);
}

AccountRow AccountAdmin::Me(std::uint64_t accountId) const {
  auto stored = AccountById(accounts_, accountId);
  biz::NotNil(stored, kNoAccount);
  return {stored->Id, stored->Username, stored->Role, stored->Disabled == 0, false, std::nullopt};
}

void AccountAdmin::ChangePassword(std::uint64_t accountId, const std::string& oldPassword,
                                  const std::string& newPassword) const {
  auto stored = AccountById(accounts_, accountId);
  biz::NotNil(stored, kNoAccount);
  biz::IsTrue(utils::password::Verify(stored->Password, oldPassword), kWrongPassword);
  // Carries just the id, the new hash and the base info, so role and state stay as stored. The
  // access check keeps no password, hence nothing to forget.
  entity::Account a;
  a.Id = accountId;
  a.Password = HashOf(newPassword);
  a.SetBaseInfo(nullptr);
  biz::ErrIsNil(accounts_.UpdateById(a), kSaveFailed);
}

std::vector<repository::HostGroupRow> AccountAdmin::HostGroups() const {
  auto rows = access_.ListGroups();
  biz::ErrIsNil(rows.ErrOrNone(), kReadFailed);
  return std::move(*rows);
}

std::uint64_t AccountAdmin::SaveHostGroup(entity::HostGroup& group,
                                          std::vector<std::uint64_t> machineIds,
                                          const model::LoginAccount* by) const {
  biz::NotEmpty(group.Name, kNoGroupName);
  if (group.Id != 0) biz::IsTrue(Exists<entity::HostGroup>(group.Id), kNoGroup);
  // std::unique drops only neighbouring duplicates, so the sort has to come first: {7, 3, 7}
  // becomes {3, 7, 7} and then {3, 7}.
  std::sort(machineIds.begin(), machineIds.end());
  machineIds.erase(std::unique(machineIds.begin(), machineIds.end()), machineIds.end());
  // Every host is looked up before the save, so one unknown id refuses the whole request and the
  // group keeps its former hosts.
  for (std::uint64_t m : machineIds) biz::IsTrue(Exists<entity::Machine>(m), kNoMachine);
  group.SetBaseInfo(by);
  biz::ErrIsNil(access_.SaveGroup(group, machineIds), kSaveFailed);
  // A group may be granted to several accounts, and which ones is not known here, so all standings
  // are dropped.
  control_.ForgetAll();
  return group.Id;
}

void AccountAdmin::DeleteHostGroup(std::uint64_t id) const {
  biz::ErrIsNil(access_.DeleteGroup(id), kDeleteFailed);
  control_.ForgetAll();
}

std::vector<entity::Grant> AccountAdmin::Grants(std::uint64_t accountId) const {
  auto rows = access_.ListGrants(accountId);
  biz::ErrIsNil(rows.ErrOrNone(), kReadFailed);
  return std::move(*rows);
}

std::uint64_t AccountAdmin::AddGrant(entity::Grant& grant, const model::LoginAccount* by) const {
  biz::IsTrue(AccountById(accounts_, grant.AccountId).has_value(), kNoAccount);
  // The kind decides which table TargetId is looked up in, as the same number may be a host, a
  // group and a database. An unknown kind raises and never reaches the insert.
  if (grant.Kind == entity::grant_kind::kHost) {
    biz::IsTrue(Exists<entity::Machine>(grant.TargetId), kNoMachine);
  } else if (grant.Kind == entity::grant_kind::kGroup) {
    biz::IsTrue(Exists<entity::HostGroup>(grant.TargetId), kNoGroup);
  } else if (grant.Kind == entity::grant_kind::kDb) {
    biz::IsTrue(Exists<entity::Db>(grant.TargetId), kNoDb);
  } else {
    biz::IsTrue(false, kBadKind);
  }
  grant.SetBaseInfo(by);
  biz::ErrIsNil(access_.AddGrant(grant), kSaveFailed);
  control_.Forget(grant.AccountId);
  return grant.Id;
}

void AccountAdmin::DeleteGrant(std::uint64_t id) const {
  // Read before the delete, because afterwards the row can no longer tell whose standing to drop.
  // With no such grant there is no account to forget.
  auto account = access_.AccountOfGrant(id);
  biz::ErrIsNil(account.ErrOrNone(), kReadFailed);
  biz::ErrIsNil(access_.DeleteGrant(id), kDeleteFailed);
  if (*account) control_.Forget(**account);
}

}  // namespace application
