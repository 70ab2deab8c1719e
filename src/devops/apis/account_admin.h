#pragma once

#include "base/ctx/req_ctx.h"
#include "devops/application/account_admin_app.h"

namespace apis {

/// The admin endpoints of accounts, host groups and grants, and what every account
/// has: its own standing and its own password.
struct AccountAdmin {
  const application::AccountAdmin* App = nullptr;

  /// GET /admin/accounts: a page of {"id","username","role","enabled","totp","createTime"}.
  void Accounts(ctx::ReqCtx& rc) const;
  /// POST /admin/accounts: creates (no id) or changes an account. A creation answers
  /// {"id"}, or {"id","password"} when the password was generated.
  void SaveAccount(ctx::ReqCtx& rc) const;
  /// DELETE /admin/accounts/:id.
  void DeleteAccount(ctx::ReqCtx& rc) const;

  /// GET /admin/host-groups: [{"id","name","machineIds","createTime"}].
  void HostGroups(ctx::ReqCtx& rc) const;
  /// POST /admin/host-groups {"id"?, "name", "machineIds"}: answers {"id"}.
  void SaveHostGroup(ctx::ReqCtx& rc) const;
  /// DELETE /admin/host-groups/:id.
  void DeleteHostGroup(ctx::ReqCtx& rc) const;

  /// GET /admin/grants?accountId=: [{"id","accountId","kind","targetId","createTime"}].
  void Grants(ctx::ReqCtx& rc) const;
  /// POST /admin/grants {"accountId","kind","targetId"}: answers {"id"}.
  void SaveGrant(ctx::ReqCtx& rc) const;
  /// DELETE /admin/grants/:id.
  void DeleteGrant(ctx::ReqCtx& rc) const;

  /// GET /accounts/me: the caller as {"id","username","role"}.
  void Me(ctx::ReqCtx& rc) const;
  /// POST /accounts/password {"old","new"}: the caller's own password.
  void ChangePassword(ctx::ReqCtx& rc) const;
};

}  // namespace apis
