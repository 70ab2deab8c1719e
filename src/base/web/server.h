#pragma once

#include <cstdint>
#include <string>

#include "base/web/router.h"

namespace web {

struct ServerOptions {
  std::int64_t Port = 0;
  /// Largest non-multipart body read into memory; larger ones are refused unread.
  std::int64_t MaxBodyBytes = 64LL << 20;
};

/// Listens on all interfaces and serves the router, one thread per connection, until
/// the process ends. Returns only when listening fails, with the reason.
std::string Serve(const Router& router, const ServerOptions& options);

}  // namespace web
