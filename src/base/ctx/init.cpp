/*
 * Fills the two interceptor lists that ReqCtx::Handle runs around each handler.
 */
#include "base/ctx/init.h"

#include "base/ctx/log_handler.h"
#include "base/ctx/token.h"

namespace ctx {

void RegisterInterceptors() {
  UseBeforeHandlerInterceptor(PermissionHandler);
  UseAfterHandlerInterceptor(LogHandler);
}

}  // namespace ctx
