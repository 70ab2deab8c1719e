#pragma once

namespace ctx {

/// Startup: readies the request framework and the default logger of the operation
/// log (standard error). Call before the interceptors are registered.
void Init();

/// Startup: the permission check as the one before-interceptor and the operation log
/// as the one after-interceptor. Call once, before serving.
void RegisterInterceptors();

}  // namespace ctx
