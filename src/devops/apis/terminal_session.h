#pragma once

#include "base/ctx/req_ctx.h"
#include "devops/application/terminal_session_app.h"

namespace apis {

/// The terminal session endpoints.
struct TerminalSession {
  /// Null: the service's instance, looked up per request.
  application::TerminalSessions* Sessions = nullptr;

  /// GET /terminal-sessions?machineId=&accountId=&pageNum=&pageSize=: a page of
  /// sessions, newest first, filtered by host and account when given.
  void TerminalSessions(ctx::ReqCtx& rc) const;

  /// GET /terminal-sessions/:id/recording: the session's asciicast file as far as it
  /// is written; "该会话不存在" when there is no such session, "该会话没有录像" when
  /// nothing was recorded or the file is gone.
  void Recording(ctx::ReqCtx& rc) const;
};

}  // namespace apis
