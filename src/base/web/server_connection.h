#pragma once

// The server's side of a connection. Only the server and the WebSocket upgrade see it.

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/web/connection.h"

namespace web {

class HttpConnection final : public Connection {
 public:
  explicit HttpConnection(boost::asio::ip::tcp::socket socket);
  ~HttpConnection() override;

  bool StartStream(Context& c, int status, std::int64_t contentLength) override;
  bool StreamWrite(std::string_view bytes) override;
  bool StreamFile(int fd, std::int64_t offset, std::int64_t count) override;
  std::string RemoteAddress() const override { return remote_; }
  void AbortStream() override { broken_ = true; }
  bool PeerGone() override {
    if (taken_) return false;
    pollfd p{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // Readable: a pipelined request is not a departure, an end of stream is.
    char c;
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

  /// Per request: what the answer may carry.
  void BeginRequest(bool head, unsigned version, bool keepAlive);
  /// Sends the buffered answer or ends the streamed one. False when the connection
  /// must end (write failed, framing broken, or no keep-alive).
  bool FinishRequest(Context& c);
  /// Writes raw bytes; false on failure.
  bool WriteRaw(std::string_view bytes);

  /// Hands the socket over to a new owner; the server then leaves it alone.
  boost::asio::ip::tcp::socket TakeSocket();
  bool Taken() const { return taken_; }
  /// The answer not yet begun tells the peer the connection ends after it.
  void EndAfterAnswer() { keepAlive_ = false; }

  /// Ends the connection after a last answer was sent: stops sending, then reads and
  /// drops what the peer still sends for a short while, so that it sees the answer
  /// rather than a reset.
  void LingeringClose();

 private:
  std::string Head(Context& c, int status, std::int64_t contentLength, bool chunked);
  bool WriteAll(std::string_view a, std::string_view b = {});

  boost::asio::ip::tcp::socket socket_;
  std::string remote_;
  bool taken_ = false;
  bool broken_ = false;

  bool head_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = true;

  bool bodyless_ = false;
  bool chunked_ = false;
  std::int64_t declared_ = -1;
  std::int64_t sent_ = 0;
  std::string scratch_;
};

}  // namespace web
