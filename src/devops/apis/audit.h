#pragma once

#include "base/ctx/req_ctx.h"

namespace apis {

/// The audit trail's endpoint (administrators only).
struct Audit {
  /// GET /admin/audit?accountId=&machineId=&from=&to=&q=&pageNum=&pageSize=: a page
  /// {"total","list"} of entries, newest first. from and to are "YYYY-MM-DD" or
  /// "YYYY-MM-DD HH:MM[:SS]" ('T' between allowed), in the service's zone unless they
  /// end with "Z" or an offset; "时间格式错误" otherwise. q is found in the
  /// description, path, parameters, account name or message. pageSize is at most 1000.
  void Search(ctx::ReqCtx& rc) const;
};

}  // namespace apis
