#pragma once

#include <string>

#include "base/ctx/req_ctx.h"
#include "base/utils/any.h"

namespace ctx {

/// The after-interceptor: one operation-log line on the default logger for a route
/// with a LogInfo (info level on success, error level when rc.Err holds a failure),
/// with the fields "uid" and "uname" of the account, if any, and METHOD=path.
/// Never fails.
utils::Any LogHandler(ReqCtx& rc);

/// The request's parameters as the operation log shows them (JSON, each text capped,
/// hidden fields left out), cut to at most cap bytes; empty when blank.
std::string LoggedParams(const ReqCtx& rc, std::size_t cap);

/// Description + " ->Nms", then "\n--> " + ReqParam as JSON unless blank, then
/// "\n<-- " + ResData as JSON when LogResp and not blank.
std::string getLogMsg(const ReqCtx& rc);

/// Description, the "-->" part as above, then for a BizError
/// "\n<-e errCode: C, errMsg: M"; for another error or a raised text
/// "\n<-e errMsg: M\n" + the stack trace of the throw.
std::string getErrMsg(const ReqCtx& rc, const utils::Any& err);

}  // namespace ctx
