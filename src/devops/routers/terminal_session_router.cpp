/*
 * Binds the session list and recording routes to one shared handler object; only the recording
 * route names a permission and asks for an operation log entry.
 */
#include "devops/routers/terminal_session_router.h"

#include <memory>

#include "base/ctx/req_ctx.h"
#include "devops/apis/terminal_session.h"

namespace routers {

void InitTerminalSessionRouter(web::Group& router) {
  web::Group sessions = router.Sub("/terminal-sessions");
  auto api = std::make_shared<apis::TerminalSession>();

  using S = apis::TerminalSession;
  sessions.GET("", ctx::Route(&S::TerminalSessions, api));
  sessions.GET("/:id/recording",
               ctx::Route(&S::Recording, api).Need(perm::RecordingView).Log("查看终端会话录像"));
}

}  // namespace routers
