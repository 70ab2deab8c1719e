#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/utils/error.h"
#include "base/web/websocket.h"
#include "devops/infrastructure/machine/cli.h"
#include "devops/infrastructure/machine/ws_shell_session.h"

namespace machine {

/// Settings of a live run; the defaults are the service's.
struct LiveRunOptions {
  std::chrono::milliseconds Tick{60};
  /// Largest message read from the browser; a larger one ends the run as a gone client.
  std::size_t MaxMessageBytes = 64u << 10;
  /// Output waiting past this holds the command back until the browser has taken it.
  std::size_t PauseAt = 4u << 20;
  /// Head of the output kept for the caller (the run's history).
  std::size_t KeptBytes = 1u << 20;
  /// Keep-alive ping period, so a quiet run is not cut by a proxy.
  std::chrono::milliseconds PingInterval{30000};
};

/// How a live run ended.
struct LiveRunEnding {
  bool Cancelled = false;   // by the browser's cancel, or because it went away
  bool ClientGone = false;  // the browser went away first
  ExitReport Report;        // what the host said, when not cancelled
  std::string Kept;         // the head of the output
  std::size_t ProducedBytes = 0;
};

/// One command run live: its output goes to a WebSocket as {"type":"out","data":...}
/// messages, once per tick, each valid UTF-8 (Utf8Frames); at its end one
/// {"type":"exit","status":N,"message":...} goes, then a close. {"type":"cancel"} from
/// the browser sends the command a TERM signal and closes its channel ("已取消"); a
/// browser that goes away cancels the same way. Everything touching the stream runs on
/// the stream's io_context, which the caller's thread runs in Serve.
class LiveRun : public std::enable_shared_from_this<LiveRun> {
 public:
  /// Starts shell on cli; output gathers until Serve.
  static utils::Result<std::shared_ptr<LiveRun>> Open(Cli& cli, const std::string& shell,
                                                      web::WebSocket& ws,
                                                      LiveRunOptions options = {});
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  /// Runs ioc (the stream's) until the run is over and the browser has its answer.
  /// onEnd runs once on this thread with how the run ended: before the exit message
  /// goes, so whoever reads the end has it written down; at the end when the browser
  /// went away.
  void Serve(boost::asio::io_context& ioc, const std::function<void(const LiveRunEnding&)>& onEnd);

  struct Output;

 private:
  LiveRun(web::WebSocket& ws, LiveRunOptions options);
  void read();
  void tick();
  void keepAlive();
  void pump();
  void cancel(bool clientGone);
  void finish();
  void drop();
  void endOnce();

  std::shared_ptr<Output> out_;
  std::shared_ptr<Session> session_;
  web::WebSocket& ws_;
  LiveRunOptions options_;

  // Stream side: the stream's thread only.
  boost::beast::flat_buffer readBuf_;
  boost::asio::steady_timer ticker_;
  boost::asio::steady_timer closeGuard_;
  boost::asio::steady_timer pingTimer_;
  Utf8Frames frames_;
  std::string sending_;
  bool writing_ = false;
  bool cancelled_ = false;
  bool clientGone_ = false;
  bool exitSent_ = false;
  bool dropped_ = false;
  const std::function<void(const LiveRunEnding&)>* onEnd_ = nullptr;
  bool endReported_ = false;
};

/// {"type":"exit","status":N,"message":...} for an ending: N the exit status (-1 when
/// none is known), the message "已取消" for a cancelled run, else "Process exited with
/// status N" (the text of ExitError, status 0 included).
std::string LiveExitMessage(const LiveRunEnding& ending);

/// {"type":"out","data":text}.
std::string LiveOutMessage(std::string_view text);

}  // namespace machine
