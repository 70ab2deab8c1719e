#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace web {

class Context;

/// What a request context needs from the connection it came on: streaming an answer
/// and the peer's address. The server implements it; Beast stays behind it.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Sends the status line and the context's response headers. False when the peer is
  /// gone.
  virtual bool StartStream(Context& c, int status, std::int64_t contentLength) = 0;
  virtual bool StreamWrite(std::string_view bytes) = 0;
  /// Sends count bytes of the open file fd from offset as part of the streamed body.
  virtual bool StreamFile(int fd, std::int64_t offset, std::int64_t count) = 0;
  /// "ip:port" of the peer.
  virtual std::string RemoteAddress() const = 0;
  /// True once the peer has closed its side or reset the connection. Never blocks and
  /// consumes nothing, so a handler may poll it while it waits on slow work.
  virtual bool PeerGone() { return false; }
  /// Gives up a streamed body half-way: the body is not ended and the connection is
  /// closed, so the peer sees it cut short rather than complete.
  virtual void AbortStream() {}
};

}  // namespace web
