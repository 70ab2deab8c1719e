#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/biz/biz_error.h"
#include "base/ctx/perm.h"
#include "base/ctx/req_ctx.h"
#include "base/utils/any.h"
#include "base/utils/error.h"
#include "devops/domain/repository/access.h"

namespace application {

/// The refusal of what the account's role does not allow: code 403, "没有权限".
extern const biz::BizError noPermissionError;

/// Who may do what: an account's role and grants, read from the tables and kept in
/// memory for at most the re-check interval; thread-safe.
class AccessControl {
 public:
  AccessControl(const repository::Access& repo, std::chrono::milliseconds recheck)
      : repo_(repo), recheck_(recheck) {}

  /// The account check of the request pipeline (see ctx::AccessCheck): permissionError
  /// for an account that is gone or disabled, noPermissionError when the role lacks
  /// rc.Need (the operation log then shows it), otherwise sets rc.Scope and, for a
  /// target the account was not granted, points the path's id at no row, so the
  /// handler answers as for an id that does not exist. When the tables cannot be read,
  /// the account's last standing read is used; without one the failure is an error.
  utils::Any Check(ctx::ReqCtx& rc);

  /// Drops what is kept of one account, or of all (after a change made here).
  void Forget(std::uint64_t accountId);
  void ForgetAll();

  void SetRecheck(std::chrono::milliseconds recheck) { recheck_ = recheck; }

 private:
  struct Standing {
    bool Usable = false;  // the account exists and is not disabled
    perm::Role Role = perm::Role::Viewer;
    std::shared_ptr<const perm::Scope> Scope;
    std::chrono::steady_clock::time_point Loaded;
  };

  utils::Result<std::shared_ptr<const Standing>> standing(std::uint64_t accountId);
  void hideUngranted(ctx::ReqCtx& rc, const perm::Scope& scope) const;

  const repository::Access& repo_;
  std::chrono::milliseconds recheck_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const Standing>> cache_;
  // Bumped by every Forget: a read begun before it is not kept.
  std::uint64_t generation_ = 0;
};

/// The one instance, over persistence::AccessDao.
AccessControl& Access();

/// Startup: sets the re-check interval from server.cache-check-ms and installs the
/// check into the request pipeline.
void InitAccess(std::chrono::milliseconds recheck);

/// Raises what the route answers for a host with no row (missingText) when the request's
/// account may not see the host; nothing for an account that sees every host.
void RequireHost(const ctx::ReqCtx& rc, std::uint64_t machineId, std::string_view missingText);

}  // namespace application
