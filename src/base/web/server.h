#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/utils/error.h"
#include "base/web/router.h"

namespace web {

/// What the server does with a request's body, decided from its head before any of
/// the body is read.
struct BodyPlan {
  /// The body is left unread: the request is still routed (its handlers refuse it) and
  /// the connection closes after the answer.
  bool Refuse = false;
  /// When not negative, the largest body of this request whatever its type (a larger
  /// one is refused unread as too large); otherwise the server's own limits apply.
  std::int64_t Limit = -1;
};

/// Asked once per request that carries a body, with the head's context (headers,
/// method, path and query are set; the body is not).
using BodyHook = std::function<BodyPlan(Context&)>;

struct ServerOptions {
  std::int64_t Port = 0;
  /// Largest non-multipart body read into memory; larger ones are refused unread.
  std::int64_t MaxBodyBytes = 64LL << 20;
  /// Longest wait for a whole request head, counted from when the server starts
  /// waiting for it (also between requests of a kept-alive connection). A slow or
  /// silent client is disconnected after it, so it cannot hold a thread forever.
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(30);
  /// Longest time a request body may deliver nothing before the connection ends.
  std::chrono::milliseconds BodyIdleTimeout = std::chrono::seconds(30);
  /// Largest multipart body; a larger one is refused unread (or stopped at the cap).
  std::int64_t MaxUploadBytes = 10LL << 30;
  /// A body spilled to disk never leaves less than this free on the spill's file system.
  std::int64_t MinFreeDiskBytes = 1LL << 30;
  /// Most connections served at once. Beyond it the longest-idle kept-alive connection
  /// is closed to make room, or, when none is idle, the new one is answered 503.
  std::int64_t MaxConnections = 4096;
  /// Where large bodies and uploaded parts are spilled; must exist. Empty: TMPDIR.
  std::string TempDir;
  /// Decides each body's fate before it is read; empty: always read under the limits.
  BodyHook PlanBody;
};

/// Listens on all interfaces and serves the router, one thread per connection, until
/// the process ends. Returns only when listening fails (or the server stops), with the
/// reason.
utils::Error Serve(const Router& router, const ServerOptions& options);

/// The server behind Serve, for callers that need the bound port or to stop
/// accepting. The router must outlive every connection.
class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds to port (0: any free one) on all interfaces; else the reason ("listen tcp
  /// :80: bind: permission denied"), Invalid for a port out of range.
  utils::Err Listen(std::int64_t port);
  /// The bound port once Listen succeeded.
  int Port() const;
  /// Accepts connections until Stop; each is served on a detached thread.
  void Run();
  /// Makes Run return and closes the listening socket; open connections go on until
  /// their peers leave.
  void Stop();
  /// For a stopping server: answers from now on close their connections, and the
  /// connections waiting for a next request are closed.
  void Drain();
  /// Waits until no connection is left or the deadline has passed; true when none is.
  bool WaitGone(std::chrono::steady_clock::time_point deadline);
  /// Ends every connection still open: the last step of a stop that ran out of time.
  void CutAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
