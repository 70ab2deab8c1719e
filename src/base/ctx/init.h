#pragma once

namespace ctx {

/// Startup: the permission check as the one before-interceptor and the operation log
/// as the one after-interceptor. Call once, before serving.
void RegisterInterceptors();

}  // namespace ctx
