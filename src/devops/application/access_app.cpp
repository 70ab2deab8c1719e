#include "devops/application/access_app.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/token.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "devops/apis/path_id.h"
#include "devops/domain/entity/machine_script.h"
#include "devops/infrastructure/persistence/access_repo.h"

namespace application {

const biz::BizError noPermissionError(403, "没有权限");

namespace {

// An id no row will ever have: the handler then answers as for any missing row.
constexpr std::string_view kNoRowId = "9223372036854775807";

// The operation-log line of a refusal on a route that writes none of its own.
const std::shared_ptr<const ctx::LogInfo> refusedLog = ctx::NewLogInfo("拒绝访问");

// A path id as its handler reads it; none when the handler refuses it as malformed
// (host and root ids may be negative: they are read as their unsigned twins).
std::optional<std::uint64_t> PathId(const web::Context& g, std::string_view name,
                                    bool negativeToo = false) {
  const std::optional<std::int64_t> id = apis::ParsePathId(g.Param(name));
  if (!id || *id == 0 || (*id < 0 && !negativeToo)) return std::nullopt;
  return static_cast<std::uint64_t>(*id);
}

bool OnHost(perm::Perm p) {
  switch (p) {
    case perm::HostRead:
    case perm::ScriptRead:
    case perm::FileRead:
    case perm::FileWrite:
    case perm::TerminalOpen:
    case perm::ScriptRun:
    case perm::ScriptManage:
      return true;
    default:
      return false;
  }
}

// Whether the row's host is hidden from the account: a host it was not granted, or
// one that cannot be read (then the handler sees no row rather than another's).
bool Hidden(const utils::Result<std::optional<std::uint64_t>>& host, const perm::Scope& scope) {
  if (!host) return true;
  return host.Value().has_value() && !scope.HasHost(*host.Value());
}

utils::Any Refuse(ctx::ReqCtx& rc) {
  if (!rc.LogInfo) rc.LogInfo = refusedLog;
  return noPermissionError;
}

}  // namespace

AccessControl& Access() {
  static AccessControl access(persistence::AccessDao, std::chrono::milliseconds(2000));
  return access;
}

void InitAccess(std::chrono::milliseconds recheck) {
  Access().SetRecheck(recheck);
  ctx::SetAccessCheck([](ctx::ReqCtx& rc) { return Access().Check(rc); });
}

void RequireHost(const ctx::ReqCtx& rc, std::uint64_t machineId, std::string_view missingText) {
  if (!rc.Scope || rc.Scope->All) return;
  biz::IsTrue(rc.Scope->HasHost(machineId), missingText);
}

void AccessControl::Forget(std::uint64_t accountId) {
  std::lock_guard lock(mu_);
  ++generation_;
  cache_.erase(accountId);
}

void AccessControl::ForgetAll() {
  std::lock_guard lock(mu_);
  ++generation_;
  cache_.clear();
}

utils::Result<std::shared_ptr<const AccessControl::Standing>> AccessControl::standing(
    std::uint64_t accountId) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t generation = 0;
  std::shared_ptr<const Standing> known;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(accountId);
    if (it != cache_.end()) {
      if (now - it->second->Loaded < recheck_) return it->second;
      known = it->second;
    }
    generation = generation_;
  }
  auto loaded = repo_.LoadAccount(accountId);
  if (!loaded) {
    if (!known) return loaded.Failure();
    // The tables cannot be read: the last standing read stays in force (and is tried
    // again after another interval), so an outage does not lock everyone out.
    global::Log->Warn("读取账号权限失败，沿用上次读取的权限 [uid: " + std::to_string(accountId) +
                      "]: " + loaded.Failure().Text);
    auto kept = std::make_shared<Standing>(*known);
    kept->Loaded = now;
    std::lock_guard lock(mu_);
    if (generation == generation_) cache_[accountId] = kept;
    return std::shared_ptr<const Standing>(std::move(kept));
  }
  auto s = std::make_shared<Standing>();
  s->Loaded = now;
  s->Usable = loaded->Exists && !loaded->Disabled;
  // A role text the service does not know grants the least.
  s->Role = perm::ParseRole(loaded->Role).value_or(perm::Role::Viewer);
  auto scope = std::make_shared<perm::Scope>();
  scope->All = s->Role == perm::Role::Admin;
  if (!scope->All) {
    scope->Hosts = std::move(loaded->Hosts);
    scope->Dbs = std::move(loaded->Dbs);
  }
  s->Scope = std::move(scope);
  std::lock_guard lock(mu_);
  if (generation == generation_) cache_[accountId] = s;
  return std::shared_ptr<const Standing>(std::move(s));
}

utils::Any AccessControl::Check(ctx::ReqCtx& rc) {
  if (!rc.LoginAccount || rc.GinCtx == nullptr) return ctx::permissionError;
  auto s = standing(rc.LoginAccount->Id);
  if (!s) {
    global::Log->Error("读取账号权限失败 [uid: " + std::to_string(rc.LoginAccount->Id) +
                       "]: " + s.Failure().Text);
    return s.Failure();
  }
  const Standing& st = **s;
  if (!st.Usable) return ctx::permissionError;
  rc.Scope = st.Scope;
  if (!perm::Allows(st.Role, rc.Need)) return Refuse(rc);
  if (st.Scope->All) return {};
  web::Context& g = *rc.GinCtx;
  const perm::Scope& scope = *st.Scope;

  if (rc.Need == perm::DbRead || rc.Need == perm::SqlManage) {
    if (auto id = PathId(g, "dbId"); id && !scope.HasDb(*id))
      g.ReplaceParam("dbId", std::string(kNoRowId));
    return {};
  }
  if (rc.Need == perm::RecordingView) {
    if (auto id = PathId(g, "id")) {
      if (Hidden(repo_.HostOfSession(*id), scope)) g.ReplaceParam("id", std::string(kNoRowId));
    }
    return {};
  }
  if (!OnHost(rc.Need)) return {};
  // The list of the scripts every host shares is open to all who may read scripts.
  const bool sharedList = rc.Need == perm::ScriptRead;
  if (auto id = PathId(g, "machineId", true);
      id && !scope.HasHost(*id) && !(sharedList && *id == entity::kSharedScriptMachineId)) {
    g.ReplaceParam("machineId", std::string(kNoRowId));
  }
  if (auto id = PathId(g, "fileId", true)) {
    if (Hidden(repo_.HostOfFile(*id), scope)) g.ReplaceParam("fileId", std::string(kNoRowId));
  }
  if (auto id = PathId(g, "scriptId")) {
    auto host = repo_.HostOfScript(*id);
    if (host && *host == entity::kSharedScriptMachineId) {
      // The scripts every host shares are run by operators but kept by admins.
      if (rc.Need == perm::ScriptManage) return Refuse(rc);
    } else if (Hidden(host, scope)) {
      g.ReplaceParam("scriptId", std::string(kNoRowId));
    }
  }
  return {};
}

}  // namespace application
