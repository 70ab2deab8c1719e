/*
 * Enrols, confirms, removes and checks an account's one-time-code factor, raising business errors
 * except in CheckTotpCode, which returns failures to its caller. Begin stores a sealed secret as
 * pending, Confirm moves it into use once a code matches, and Remove clears it after a code
 * passes. The account row holds the state between calls, including the last accepted step, which
 * keeps a used code from passing again.
 */
#include "devops/application/totp_app.h"

#include <sodium.h>

#include <ctime>
#include <optional>

#include "base/biz/biz_error.h"
#include "base/global/global.h"
#include "base/utils/secret_box.h"
#include "base/utils/totp.h"
#include "devops/infrastructure/persistence/account_repo.h"

namespace application {
namespace {

constexpr std::string_view kAlreadyEnabled = "动态口令已启用";
constexpr std::string_view kNothingPending = "请先生成动态口令密钥";
constexpr std::string_view kNotEnabled = "未启用动态口令";
constexpr std::string_view kWrongCode = "动态口令错误";
constexpr std::string_view kRequiredCannotRemove = "系统要求启用动态口令，不能移除";
constexpr std::string_view kDefaultIssuer = "devops";

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Raises when the default box is unset, so callers can use the reference without a check.
const utils::SecretBox& Box() {
  const auto& box = utils::DefaultSecretBox();
  biz::IsTrue(box != nullptr, "密钥未初始化");
  return *box;
}

std::string Issuer() {
  if (global::Config && global::Config->App && !global::Config->App->Name.empty()) {
    return global::Config->App->Name;
  }
  return std::string(kDefaultIssuer);
}

// Id is the sole match criterion; fields outside the list keep their defaults, so the row must not
// be written back whole.
entity::Account Read(const repository::Account& repo, std::uint64_t id) {
  entity::Account row;
  row.Id = id;
  biz::ErrIsNil(
      repo.GetAccount(row, {"Id", "Username", "TotpSecret", "TotpPending", "TotpLastStep"}),
      "读取账号失败");
  return row;
}

// The step of code under the sealed secret, after lastStep; none when it does not match.
std::optional<std::int64_t> MatchSealed(std::string_view sealed, std::string_view code,
                                        std::int64_t lastStep) {
  auto key = Box().Open(sealed);
  biz::ErrIsNil(key.ErrOrNone(), "读取动态口令密钥失败");
  auto step = utils::totp::Match(*key, code, Now(), lastStep);
  // Wipes the opened secret as soon as the match is done; only the step leaves.
  sodium_memzero(key->data(), key->size());
  return step;
}

}  // namespace

const totpApp Totp(persistence::AccountDao);

bool TotpRequired() {
  return global::Config && global::Config->Server && global::Config->Server->RequireTotp;
}

std::string totpApp::Begin(const model::LoginAccount& account) const {
  const entity::Account row = Read(accountRepo, account.Id);
  biz::IsTrue(row.TotpSecret.empty(), kAlreadyEnabled);
  std::string key = utils::totp::NewSecret();
  auto sealed = Box().Seal(key);
  biz::ErrIsNil(sealed.ErrOrNone(), "生成动态口令密钥失败");
  entity::Account update;
  update.Id = row.Id;
  // Only the pending field is written, so calling Begin again replaces the waiting secret and
  // codes from the earlier URI no longer confirm.
  update.TotpPending = *sealed;
  biz::ErrIsNil(accountRepo.UpdateById(update), "生成动态口令密钥失败");
  std::string uri = utils::totp::OtpauthUri(Issuer(), row.Username, key);
  sodium_memzero(key.data(), key.size());
  return uri;
}

void totpApp::Confirm(const model::LoginAccount& account, std::string_view code) const {
  const entity::Account row = Read(accountRepo, account.Id);
  biz::IsTrue(!row.TotpPending.empty(), kNothingPending);
  // A fresh secret: no code of it was used before.
  auto step = MatchSealed(row.TotpPending, code, -1);
  biz::IsTrue(step.has_value(), kWrongCode);
  entity::Account update;
  update.Id = row.Id;
  update.TotpSecret = row.TotpPending;
  update.TotpLastStep = *step;
  // TotpPending is empty in the update and must be named to be cleared. Storing the step also
  // stops the confirming code from being used again.
  biz::ErrIsNil(accountRepo.UpdateById(update, {"TotpPending", "TotpLastStep"}),
                "启用动态口令失败");
}

void totpApp::Remove(const model::LoginAccount& account, std::string_view code) const {
  const entity::Account row = Read(accountRepo, account.Id);
  biz::IsTrue(!row.TotpSecret.empty(), kNotEnabled);
  // Checked before the code, so a refused removal does not use one up.
  biz::IsTrue(!TotpRequired(), kRequiredCannotRemove);
  auto ok = CheckTotpCode(accountRepo, row, code);
  biz::ErrIsNil(ok.ErrOrNone(), "移除动态口令失败");
  biz::IsTrue(*ok, kWrongCode);
  entity::Account update;
  update.Id = row.Id;
  // The update carries just the id; naming the three fields writes their empty values and resets
  // the account to unenrolled.
  biz::ErrIsNil(accountRepo.UpdateById(update, {"TotpSecret", "TotpPending", "TotpLastStep"}),
                "移除动态口令失败");
}

TotpStatus totpApp::Status(const model::LoginAccount& account) const {
  const entity::Account row = Read(accountRepo, account.Id);
  return TotpStatus{!row.TotpSecret.empty(), !row.TotpPending.empty(), TotpRequired()};
}

utils::Result<bool> CheckTotpCode(const repository::Account& repo, const entity::Account& account,
                                  std::string_view code) {
  const auto& box = utils::DefaultSecretBox();
  if (box == nullptr) return utils::Error{"secret box not set"};
  auto key = box->Open(account.TotpSecret);
  if (!key) return key.Failure();
  auto step = utils::totp::Match(*key, code, Now(), account.TotpLastStep);
  sodium_memzero(key->data(), key->size());
  // A wrong code is a false result, not an error.
  if (!step) return false;
  // Two requests may both read last step 100 and match 101; the first claim stores 101, the second
  // gets false.
  return repo.ClaimTotpStep(account.Id, *step);
}

}  // namespace application
