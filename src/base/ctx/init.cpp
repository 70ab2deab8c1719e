#include "base/ctx/init.h"

#include "base/ctx/log_handler.h"
#include "base/ctx/token.h"
#include "base/mlog/mlog.h"

namespace ctx {

void Init() {
  mlog::Default().SetFd(2);
}

void RegisterInterceptors() {
  UseBeforeHandlerInterceptor(PermissionHandler);
  UseAfterHandlerInterceptor(LogHandler);
}

}  // namespace ctx
