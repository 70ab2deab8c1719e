/*
 * Turns an HTTP request into a WebSocket stream. AcceptWebSocket checks the request while the
 * server still owns the connection, so a bad handshake can be answered with a 400; then it takes
 * the socket, moves its descriptor to the given io_context and lets Beast complete the handshake.
 * Failures after the take-over are reported through Error. RefuseWebSocket and DropWebSocket end a
 * stream, with or without a last message.
 */
#include "base/web/websocket.h"

#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "base/web/server_connection.h"
#include "base/web/url.h"

namespace web {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Why a request is no valid handshake; none when it is one.
utils::Err HandshakeProblem(const Context& c) {
  const std::string prefix = "websocket: the client is not using the websocket protocol: ";
  if (!HeaderHasToken(c.Header("Connection").value_or(""), "upgrade"))
    return utils::Invalid(prefix + "'upgrade' token not found in 'Connection' header");
  if (!HeaderHasToken(c.Header("Upgrade").value_or(""), "websocket"))
    return utils::Invalid(prefix + "'websocket' token not found in 'Upgrade' header");
  if (c.Method() != "GET") return utils::Invalid("websocket: handshake request method is not GET");
  if (!HeaderHasToken(c.Header("Sec-WebSocket-Version").value_or(""), "13"))
    return utils::Invalid(
        "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  // The key is 16 random bytes in base64: 24 characters ending in "==".
  std::string key = c.Header("Sec-WebSocket-Key").value_or("");
  if (key.size() != 24 || key.substr(22) != "==")
    return utils::Invalid(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
        "Base64 encoded value of 16-byte length");
  return {};
}

utils::Error Failed(const boost::system::error_code& ec) {
  return utils::Error{"websocket: " + ec.message()};
}

}  // namespace

bool IsWebSocketUpgrade(const Context& c) {
  // Looks at two headers only; method, version and key are left to HandshakeProblem.
  return HeaderHasToken(c.Header("Connection").value_or(""), "upgrade") &&
         HeaderHasToken(c.Header("Upgrade").value_or(""), "websocket");
}

WebSocketUpgrade AcceptWebSocket(Context& c, boost::asio::io_context& ioc) {
  WebSocketUpgrade out;
  auto* conn = dynamic_cast<HttpConnection*>(c.Conn());
  out.Error =
      conn == nullptr
          ? utils::Err(utils::Error{"websocket: the request has no connection to take over"})
          : HandshakeProblem(c);
  if (out.Error) {
    c.SetHeader("Sec-WebSocket-Version", "13");
    c.Write(400, "text/plain; charset=utf-8", "Bad Request");
    return out;
  }

  // Beast's accept needs the request, which the server has already read off the socket, so it is
  // rebuilt here. insert, unlike set, keeps repeated headers.
  http::request<http::empty_body> req;
  req.method_string(c.Method());
  req.target(c.Target());
  req.version(11);
  for (const auto& [k, v] : c.RequestHeaders()) req.insert(k, v);

  tcp::socket old = conn->TakeSocket();
  c.MarkHijacked();
  boost::system::error_code ec;
  // assign needs the protocol (IPv4 or IPv6), and the old socket can't be asked for it once its
  // descriptor is released.
  auto protocol = old.local_endpoint(ec).protocol();
  if (ec) {
    out.Error = Failed(ec);
    return out;
  }
  // A socket is tied to its io_context, so only the bare descriptor moves. Between release and a
  // successful assign no object owns it, hence the explicit close when assign fails.
  int fd = old.release(ec);
  if (ec) {
    out.Error = Failed(ec);
    return out;
  }
  tcp::socket moved(ioc);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    out.Error = Failed(ec);
    return out;
  }
  auto ws = std::make_unique<WebSocket>(std::move(moved));
  // Compression stays off (the option's defaults, said here so nobody wonders): terminal
  // frames are small and interactive, and a deflate state per terminal costs memory.
  ws->set_option(websocket::permessage_deflate{});
  // The decorator edits the handshake answer, so it must be in place before accept.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  ws->accept(req, ec);
  if (ec) {
    out.Error = Failed(ec);
    return out;
  }
  // Stream is set only here, so it stays null on each earlier return.
  out.Stream = std::move(ws);
  return out;
}

void DropWebSocket(WebSocket& ws) {
  boost::system::error_code ignored;
  auto& sock = boost::beast::get_lowest_layer(ws);
  sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

void RefuseWebSocket(WebSocket& ws, std::string_view text) {
  boost::system::error_code ignored;
  ws.text(true);
  ws.write(boost::asio::buffer(text.data(), text.size()), ignored);
  DropWebSocket(ws);
}

}  // namespace web
