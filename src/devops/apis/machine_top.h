#pragma once

#include "base/ctx/req_ctx.h"
#include "devops/application/machine_app.h"

namespace apis {

/// GET /machines/:machineId/top: the host's top header as a machine::Top, memory in
/// KiB. Raises "machineId错误" and "获取客户端错误" as the host endpoints do, and
/// "解析top出错" when a figure of the header does not decode; a failed run or a header
/// of another shape is a server error, its cause logged.
void Top(const application::IMachine& machineApp, ctx::ReqCtx& rc);

}  // namespace apis
