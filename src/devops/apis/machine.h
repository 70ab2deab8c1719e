#pragma once

#include <cstdint>
#include <string_view>

#include "base/ctx/req_ctx.h"
#include "devops/application/machine_admin.h"
#include "devops/application/machine_app.h"

namespace apis {

/// The host id of a path with :machineId, parsed as a signed decimal integer and taken
/// with the same bits (so -1 passes here and fails later as an unknown host). Raises
/// BizError "machineId错误" when the text is not a number or is 0.
std::uint64_t GetMachineId(const web::Context& g);

/// The same for a parameter's text.
std::uint64_t ParseMachineId(std::string_view text);

/// The host endpoints.
struct Machine {
  const application::IMachine* MachineApp = nullptr;

  /// GET /machines: a page of hosts (pageNum, pageSize), newest first, no password.
  void Machines(ctx::ReqCtx& rc) const;

  /// POST /machines: tests the connection, then inserts or updates; answers null.
  void SaveMachine(ctx::ReqCtx& rc) const;

  const application::IMachineAdmin* MachineAdminApp = nullptr;

  /// GET /machines/:machineId/host-key: the pinned key (address, type, fingerprint,
  /// firstSeen), null before the first contact. "该机器不存在" for an unknown host.
  void HostKey(ctx::ReqCtx& rc) const;

  /// DELETE /machines/:machineId/host-key: forgets the pinned key; answers null.
  void ResetHostKey(ctx::ReqCtx& rc) const;

  /// DELETE /machines/:machineId: removes the host, its file roots and its own scripts;
  /// answers null.
  void DeleteMachine(ctx::ReqCtx& rc) const;
};

}  // namespace apis
