#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/utils/error.h"
#include "base/web/context.h"

namespace web {

using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

/// True when the request asks to switch to WebSocket ("Connection: upgrade" and
/// "Upgrade: websocket").
bool IsWebSocketUpgrade(const Context& c);

struct WebSocketUpgrade {
  std::unique_ptr<WebSocket> Stream;  // null on failure
  utils::Err Error;                   // why the upgrade failed: Invalid for a bad handshake
};

/// Takes the request's connection over and completes the WebSocket handshake on it,
/// with the socket moved to ioc (whose thread then drives it). Compression is off and
/// every origin is accepted. A request that is no valid handshake is answered 400
/// ("Bad Request", plain text, with "Sec-WebSocket-Version: 13") and the connection
/// stays with the server. After a successful take-over the server writes nothing more
/// on the connection and leaves the socket to the stream.
WebSocketUpgrade AcceptWebSocket(Context& c, boost::asio::io_context& ioc);

/// Ends the connection under ws at once, without a close frame; errors are ignored.
void DropWebSocket(WebSocket& ws);

/// Sends text as one text message (blocking), then drops the connection.
void RefuseWebSocket(WebSocket& ws, std::string_view text);

}  // namespace web
