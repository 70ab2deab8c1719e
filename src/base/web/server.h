#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/web/router.h"

namespace web {

struct ServerOptions {
  std::int64_t Port = 0;
  /// Largest non-multipart body read into memory; larger ones are refused unread.
  std::int64_t MaxBodyBytes = 64LL << 20;
  /// Longest wait for a whole request head, counted from when the server starts
  /// waiting for it (also between requests of a kept-alive connection). A slow or
  /// silent client is disconnected after it, so it cannot hold a thread forever.
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(30);
};

/// Listens on all interfaces and serves the router, one thread per connection, until
/// the process ends. Returns only when listening fails, with the reason.
std::string Serve(const Router& router, const ServerOptions& options);

/// The server behind Serve, for callers that need the bound port or to stop
/// accepting. The router must outlive every connection.
class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds to port (0: any free one) on all interfaces. Empty on success, else the
  /// reason ("listen tcp :80: bind: permission denied").
  std::string Listen(std::int64_t port);
  /// The bound port once Listen succeeded.
  int Port() const;
  /// Accepts connections until Stop; each is served on a detached thread.
  void Run();
  /// Makes Run return; open connections go on until their peers leave.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
