/*
 * Streams the output of one running command to a websocket as JSON messages and closes with an
 * exit message. The command's handlers append to a buffer shared under a mutex, and pump empties
 * that buffer into one websocket write at a time. Open starts the command and Serve then runs the
 * io_context, where the read loop, the timers and the write completions all meet in pump, cancel
 * or drop. The run ends through finish when the command is over and its text is sent, or through
 * drop when the client is gone.
 */
#include "devops/infrastructure/machine/ws_run_session.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/describe.hpp>
#include <mutex>

#include "base/utils/json_writer.h"

namespace machine {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::chrono::seconds kCloseGuard{2};
constexpr std::string_view kCancelled = "已取消";

struct OutMsg {
  std::string Type;
  std::string Data;
};
BOOST_DESCRIBE_STRUCT(OutMsg, (), (Type, Data))

struct ExitMsg {
  std::string Type;
  std::int64_t Status = 0;
  std::string Message;
};
BOOST_DESCRIBE_STRUCT(ExitMsg, (), (Type, Status, Message))

}  // namespace

std::string LiveOutMessage(std::string_view text) {
  return utils::json::ToJson(OutMsg{"out", std::string(text)});
}

// A cancelled run reports status -1 with the cancel text. Otherwise -1 stays only when the report
// yields no exit status, and the message is the exit error's text if there is one.
std::string LiveExitMessage(const LiveRunEnding& ending) {
  ExitMsg msg{"exit", -1, std::string(kCancelled)};
  if (!ending.Cancelled) {
    if (auto status = ExitStatusOf(ending.Report)) msg.Status = *status;
    utils::Err err = ExitError(ending.Report);
    msg.Message = err ? err->Text : "Process exited with status 0";
  }
  return utils::json::ToJson(msg);
}

// The command's side, shared with its handlers on the host's I/O thread.
struct LiveRun::Output {
  std::mutex mu;
  std::string pending;
  std::string kept;
  std::size_t keptMax = 0;
  std::size_t produced = 0;
  std::size_t pauseAt = 0;
  bool paused = false;
  bool ended = false;
  ExitReport report;
  // Null until Open has stored the session and again after a cancel, so whoever uses it checks it
  // under mu. LiveRun holds the owning reference.
  Session* session = nullptr;
  asio::any_io_executor ex;
  // Weak because the run owns this object through out_; a strong reference back would be a cycle
  // and neither would be freed.
  std::weak_ptr<LiveRun> run;

  // Everything goes to pending and is counted, but only the head is kept: with keptMax 100 and 90
  // bytes kept, a 50-byte chunk adds 14.
  void OnOutput(std::string_view data) {
    std::lock_guard lock(mu);
    produced += data.size();
    // A few bytes past the bound, so the keeper can cut on a character boundary.
    if (kept.size() < keptMax + 4) kept.append(data.substr(0, keptMax + 4 - kept.size()));
    pending.append(data);
    if (pending.size() >= pauseAt && !paused && session) {
      paused = true;
      session->Pause();
    }
  }

  void OnExit(const ExitReport& r) {
    {
      std::lock_guard lock(mu);
      report = r;
      ended = true;
    }
    // The websocket state belongs to the executor's side, so the last pump is posted there instead
    // of called from this thread.
    asio::post(ex, [w = run] {
      if (auto self = w.lock()) self->pump();
    });
  }
};

LiveRun::LiveRun(web::WebSocket& ws, LiveRunOptions options)
    : out_(std::make_shared<Output>()),
      ws_(ws),
      options_(options),
      ticker_(ws.get_executor()),
      closeGuard_(ws.get_executor()),
      pingTimer_(ws.get_executor()) {}

LiveRun::~LiveRun() {
  if (session_) session_->Close();
}

utils::Result<std::shared_ptr<LiveRun>> LiveRun::Open(Cli& cli, const std::string& shell,
                                                      web::WebSocket& ws, LiveRunOptions options) {
  auto run = std::shared_ptr<LiveRun>(new LiveRun(ws, options));
  std::shared_ptr<Output> out = run->out_;
  out->keptMax = options.KeptBytes;
  out->pauseAt = options.PauseAt;
  out->ex = ws.get_executor();
  out->run = run;
  ShellHandlers handlers;
  handlers.OnOutput = [out](std::string_view data) { out->OnOutput(data); };
  handlers.OnExit = [out](const ExitReport& r) { out->OnExit(r); };
  // Handlers may fire before this call returns, so the limits, the executor and the weak reference
  // are set beforehand.
  auto session = cli.StartCommand(shell, std::move(handlers));
  if (!session) return session.Failure();
  run->session_ = *session;
  {
    std::lock_guard lock(out->mu);
    out->session = run->session_.get();
  }
  return run;
}

// Blocks until the io_context has no work left. onEnd is kept by pointer and so is used only
// during this call; the endOnce after the loop covers runs that were dropped before finish.
void LiveRun::Serve(asio::io_context& ioc, const std::function<void(const LiveRunEnding&)>& onEnd) {
  onEnd_ = &onEnd;
  ws_.read_message_max(options_.MaxMessageBytes);
  ws_.text(true);
  read();
  tick();
  keepAlive();
  pump();
  ioc.run();
  endOnce();
  onEnd_ = nullptr;
}

void LiveRun::endOnce() {
  if (endReported_) return;
  endReported_ = true;
  LiveRunEnding ending;
  ending.Cancelled = cancelled_;
  ending.ClientGone = clientGone_;
  {
    std::lock_guard lock(out_->mu);
    ending.Report = out_->report;
    ending.Kept = out_->kept;
    ending.ProducedBytes = out_->produced;
  }
  if (onEnd_ && *onEnd_) (*onEnd_)(ending);
}

void LiveRun::read() {
  ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      // After our exit message this is the end of the closing handshake.
      if (self->exitSent_) {
        self->drop();
      } else {
        self->cancel(true);
      }
      return;
    }
    const std::string payload = beast::buffers_to_string(self->readBuf_.data());
    // Without this the next message would be appended to the one just handled.
    self->readBuf_.consume(self->readBuf_.size());
    WsMsg msg;
    (void)DecodeWsMsg(payload, msg);  // anything but a cancel is ignored
    if (msg.Type == "cancel") self->cancel(false);
    self->read();
  });
}

void LiveRun::tick() {
  if (exitSent_ || dropped_) return;
  ticker_.expires_after(options_.Tick);
  ticker_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->pump();
    self->tick();
  });
}

void LiveRun::keepAlive() {
  pingTimer_.expires_after(options_.PingInterval);
  pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->exitSent_ || self->dropped_) return;
    self->ws_.async_ping({}, [](beast::error_code) {});
    self->keepAlive();
  });
}

// Returns at once while a write is in flight, since a stream allows one at a time and sending_
// must stay untouched until it completes. Meanwhile pending grows to pauseAt and the command is
// paused, so a slow browser holds it back.
void LiveRun::pump() {
  if (writing_ || exitSent_ || dropped_) return;
  std::string bytes;
  bool ended = false;
  {
    std::lock_guard lock(out_->mu);
    bytes.swap(out_->pending);
    ended = out_->ended;
    if (out_->paused && out_->session) {
      out_->paused = false;
      out_->session->Resume();
    }
  }
  std::string text = frames_.Next(bytes);
  // Nothing follows the end: a tail still held is given up now.
  if (ended) text += frames_.End();
  if (text.empty()) {
    // Reached only with no text left. If the end comes with output, that text is written first,
    // and the pump in its completion finds nothing more and finishes.
    if (ended) finish();
    return;
  }
  sending_ = LiveOutMessage(text);
  writing_ = true;
  ws_.async_write(asio::buffer(sending_),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->writing_ = false;
                    std::string().swap(self->sending_);
                    if (ec) {
                      self->cancel(true);
                      return;
                    }
                    // Drain at once rather than at the next tick: a fast command is then
                    // bounded by the browser, not by the ticker.
                    self->pump();
                  });
}

// The mutex is released before the session is cancelled because the handlers take it too. Setting
// ended here stands in for the exit event, so the pump below sends what is still pending and then
// the exit message.
void LiveRun::cancel(bool clientGone) {
  if (clientGone) clientGone_ = true;
  bool ended = false;
  {
    std::lock_guard lock(out_->mu);
    ended = out_->ended;
  }
  if (!ended && !cancelled_) {
    cancelled_ = true;
    // TERM, then the channel closes; no handler runs after this returns.
    session_->Cancel();
    std::lock_guard lock(out_->mu);
    out_->session = nullptr;
    out_->ended = true;
  }
  if (clientGone_) {
    drop();
  } else {
    pump();
  }
}

void LiveRun::finish() {
  // Set first, as it stops pump and both timer loops from starting another write or ping, and
  // tells read that an error now means the close is complete.
  exitSent_ = true;
  ticker_.cancel();
  pingTimer_.cancel();
  endOnce();
  LiveRunEnding ending;
  ending.Cancelled = cancelled_;
  {
    std::lock_guard lock(out_->mu);
    ending.Report = out_->report;
  }
  sending_ = LiveExitMessage(ending);
  writing_ = true;
  ws_.async_write(asio::buffer(sending_),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->writing_ = false;
                    if (ec) {
                      self->drop();
                      return;
                    }
                    self->ws_.async_close(beast::websocket::close_code::normal,
                                          [self](beast::error_code) { self->drop(); });
                  });
  // A browser that never answers the close does not hold the thread.
  closeGuard_.expires_after(kCloseGuard);
  closeGuard_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->drop();
  });
}

// Closing the socket fails the outstanding reads and writes, and with the timers cancelled the
// io_context runs out of work, which lets Serve return. Several completions can lead here, hence
// the guard.
void LiveRun::drop() {
  if (dropped_) return;
  dropped_ = true;
  ticker_.cancel();
  closeGuard_.cancel();
  pingTimer_.cancel();
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(ws_);
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

}  // namespace machine
