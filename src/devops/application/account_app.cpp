#include "devops/application/account_app.h"

#include <optional>
#include <string>
#include <vector>

#include "base/biz/biz_error.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/model/generic.h"
#include "base/utils/password.h"
#include "base/utils/sprintf.h"
#include "devops/application/totp_app.h"
#include "devops/infrastructure/persistence/account_repo.h"

namespace application {
namespace {

constexpr std::string_view kTooManyFailures = "登录失败次数过多，请稍后再试";
constexpr std::string_view kTotpNeeded = "需要动态口令";
constexpr std::string_view kTotpWrong = "动态口令错误";

// The first row whose stored password verifies password.
std::optional<entity::Account> FirstMatch(std::vector<entity::Account>& rows,
                                          std::string_view password) {
  bool hashChecked = false;
  for (entity::Account& row : rows) {
    hashChecked = hashChecked || utils::password::IsHash(row.Password);
    if (utils::password::Verify(row.Password, password)) return std::move(row);
  }
  // No hash was tried (no such name, or only rows kept as typed): spend the time a
  // hash costs, so the answer's delay does not tell whether the name exists.
  if (!hashChecked) utils::password::VerifyDummy(password);
  return std::nullopt;
}

// The name as the table compares it: its collation pads with spaces, so "admin " finds
// "admin" and must share its count.
std::string_view NameKey(std::string_view username) {
  while (username.ends_with(' ')) username.remove_suffix(1);
  return username;
}

utils::Result<std::vector<entity::Account>> Named(const repository::Account& repo,
                                                  std::string_view username) {
  entity::Account condition;
  condition.Username = std::string(username);
  return repo.ListAccounts(
      condition, {"Id", "Username", "Password", "Disabled", "TotpSecret", "TotpLastStep"});
}

}  // namespace

const accountApp Account(persistence::AccountDao);

utils::Err accountApp::GetAccount(entity::Account& condition,
                                  std::initializer_list<std::string_view> cols) const {
  return accountRepo.GetAccount(condition, cols);
}

utils::Result<entity::Account> accountApp::Login(LoginThrottle& throttle, std::string_view username,
                                                 std::string_view password,
                                                 std::string_view totpCode,
                                                 std::string_view clientIp) const {
  auto attempt = throttle.Begin(NameKey(username), ThrottleAddressKey(clientIp));
  if (!attempt.Allowed()) {
    const bool byName = attempt.Decision() == LoginThrottle::Verdict::NameLocked;
    global::Log->Warn(utils::Sprintf("登录被拒绝：%s登录失败次数过多 (用户名 %s, 地址 %s)",
                                     byName ? "该用户名" : "该地址", utils::Quote(username),
                                     clientIp));
  }
  biz::IsTrue(attempt.Allowed(), kTooManyFailures);
  auto rows = Named(accountRepo, username);
  if (!rows) {
    // The attempt ends uncounted: the password was never checked.
    utils::password::VerifyDummy(password);
    return rows.Failure();
  }
  auto match = FirstMatch(*rows, password);
  if (match && !match->TotpSecret.empty()) {
    // Left unfinished, the attempt counts neither way: the password alone proves nothing.
    biz::IsTrue(!totpCode.empty(), kTotpNeeded);
    auto passed = CheckTotpCode(accountRepo, *match, totpCode);
    if (!passed) return passed.Failure();
    attempt.Finish(*passed);
    biz::IsTrue(*passed, kTotpWrong);
    return std::move(*match);
  }
  attempt.Finish(match.has_value());
  if (match) return std::move(*match);
  return utils::NotFound(std::string(model::kRecordNotFound));
}

}  // namespace application
