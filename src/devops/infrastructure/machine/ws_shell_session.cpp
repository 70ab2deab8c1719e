#include "devops/infrastructure/machine/ws_shell_session.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/mp11/algorithm.hpp>
#include <limits>
#include <utility>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/json_bind.h"
#include "base/utils/utf8.h"

namespace machine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// ---- safeBuffer

std::size_t safeBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu);
  buffer.append(bytes);
  return buffer.size();
}

std::string safeBuffer::Bytes() const {
  std::lock_guard lock(mu);
  return buffer;
}

void safeBuffer::Reset() {
  std::lock_guard lock(mu);
  buffer.clear();
}

std::string safeBuffer::Take() {
  std::lock_guard lock(mu);
  std::string out;
  out.swap(buffer);
  return out;
}

std::size_t safeBuffer::Size() const {
  std::lock_guard lock(mu);
  return buffer.size();
}

// ---- WsMsg

utils::Err DecodeWsMsg(std::string_view payload, WsMsg& out) {
  auto parsed = utils::json::Parse(payload);
  if (!parsed) return parsed.Failure();
  const boost::json::value& v = parsed.Value();
  if (!v.is_object()) return utils::json::TypeError(v, "", "machine.WsMsg");
  // Field by field, so that one field of the wrong type does not cost the others.
  utils::Err first;
  for (const auto& kv : v.as_object()) {
    bool done = false;
    for (int pass = 0; pass < 2 && !done; ++pass) {
      boost::mp11::mp_for_each<
          boost::describe::describe_members<WsMsg, boost::describe::mod_public>>([&](auto member) {
        if (done) return;
        const std::string key = utils::json::KeyOf<WsMsg>(member.name);
        const bool match = pass == 0 ? kv.key() == key
                                     : boost::beast::iequals(kv.key(), key) ||
                                           boost::beast::iequals(kv.key(), member.name);
        if (!match) return;
        done = true;
        auto& field = out.*member.pointer;
        auto value = field;
        if (utils::Err err = utils::json::Decode(kv.value(), value, key)) {
          field = {};
          if (!first) first = std::move(err);
        } else {
          field = std::move(value);
        }
      });
    }
  }
  return first;
}

// ---- Utf8Frames

std::string Utf8Frames::End() {
  std::string out;
  if (!tail_.empty()) out = utils::kUtf8Replacement;
  tail_.clear();
  return out;
}

std::string Utf8Frames::Next(std::string_view bytes) {
  std::string out;
  if (bytes.empty()) return out;
  std::string data = std::move(tail_);
  tail_.clear();
  data.append(bytes);
  out.reserve(data.size());
  const std::size_t n = data.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      // Runs of ASCII are the common case.
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(data[j]) < 0x80) ++j;
      out.append(data, i, j - i);
      i = j;
      continue;
    }
    const utils::Utf8Step step = utils::Utf8Next(data, i);
    if (step.kind == utils::Utf8Step::Cut) {
      tail_.assign(data, i, n - i);  // incomplete so far: wait for more
      break;
    }
    // Each maximal part of an ill-formed sequence becomes one U+FFFD.
    if (step.kind == utils::Utf8Step::Bad) {
      out += utils::kUtf8Replacement;
    } else {
      out.append(data, i, step.len);
    }
    i += step.len;
  }
  return out;
}

// ---- QuitChan

void QuitChan::Set() {
  if (count_ < kRoom) ++count_;
}

bool QuitChan::TryTake() {
  if (count_ == 0) return false;
  --count_;
  return true;
}

// ---- read failures

namespace {

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    default:
      return "";
  }
}

// A close frame without a status counts as 1005, as the protocol names it.
int EffectiveCloseCode(int code) {
  return code == 0 ? 1005 : code;
}

}  // namespace

bool IsQuietClose(const boost::system::error_code& ec, int closeCode) {
  if (ec != websocket::error::closed) return false;
  const int code = EffectiveCloseCode(closeCode);
  return code == 1001 || code == 1005;
}

std::string WsReadErrorText(const boost::system::error_code& ec, int closeCode,
                            std::string_view closeReason) {
  if (ec != websocket::error::closed) return "websocket: " + ec.message();
  const int code = EffectiveCloseCode(closeCode);
  std::string text = "websocket: close " + std::to_string(code);
  std::string_view name = CloseCodeName(code);
  if (!name.empty()) {
    text += " (";
    text += name;
    text += ")";
  }
  if (!closeReason.empty()) {
    text += ": ";
    text += closeReason;
  }
  return text;
}

// ---- the shell's side

namespace {

// At most this much output waiting may go at once instead of at the tick; more is a
// flood, which the tick batches.
constexpr std::size_t kPromptBytes = 4u << 10;
// Input owed an echo, counted up to this: keys the shell never echoes (a password) must
// not leave many prompt sends owed.
constexpr int kMaxEchoesDue = 8;

}  // namespace

struct LogicSshWsSession::Output {
  safeBuffer buf;
  // Guarded by buf's lock, so that they change together with its contents.
  bool withdrawn = false;
  bool paused = false;
  bool kickPending = false;  // the stream's thread has been told that output came
  int echoesDue = 0;         // input messages sent to the shell that no prompt send answered
  Session* session = nullptr;
  std::optional<ExitReport> exit;  // what the server said of the shell's end

  std::size_t pauseAt = 0;
  asio::any_io_executor ex;
  std::weak_ptr<LogicSshWsSession> bridge;

  // On the host's I/O thread.
  void OnOutput(std::string_view data) {
    bool kick = false;
    buf.Locked([&](std::string& b) {
      if (withdrawn) return;
      const std::size_t before = b.size();
      b.append(data);
      if (b.size() >= pauseAt && !paused && session) {
        paused = true;
        session->Pause();
      }
      // Output that may go at once wakes the stream's thread; during a flood the
      // buffer is seldom empty, so this costs about one wake-up per tick.
      if (!kickPending && before < kPromptBytes && (before == 0 || echoesDue > 0)) {
        kickPending = true;
        kick = true;
      }
    });
    if (kick) {
      asio::post(ex, [w = bridge] {
        if (auto b = w.lock()) b->onOutputArrived();
      });
    }
  }

  void OnExit(const ExitReport& report) {
    buf.Locked([&](std::string&) { exit = report; });
  }

  void OnEnd(utils::Err err) {
    asio::post(ex, [w = bridge, err = std::move(err)]() mutable {
      if (auto b = w.lock()) {
        b->shellEnded_ = true;
        b->shellErr_ = std::move(err);
        if (b->shellErr_ && b->waitQuit_) {
          b->waitQuit_ = nullptr;
          b->setQuit();
        }
      }
    });
  }
};

// ---- input worker

LogicSshWsSession::InputWorker::InputWorker() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  });
}

LogicSshWsSession::InputWorker::~InputWorker() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void LogicSshWsSession::InputWorker::Push(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

// ---- the bridge

LogicSshWsSession::LogicSshWsSession(web::WebSocket& wsConn, BridgeOptions options)
    : wsConn(wsConn),
      options_(options),
      ticker_(wsConn.get_executor()),
      pingTimer_(wsConn.get_executor()) {}

LogicSshWsSession::~LogicSshWsSession() {
  wsConn.control_callback();
  if (session) session->Close();
}

utils::Result<std::shared_ptr<LogicSshWsSession>> NewLogicSshWsSession(std::int64_t cols,
                                                                       std::int64_t rows, Cli& cli,
                                                                       web::WebSocket& wsConn,
                                                                       BridgeOptions options) {
  // The SSH packet carries 32-bit sizes; anything beyond a screen's is no size at all.
  auto dim = [](std::int64_t v) { return static_cast<int>(v < 0 || v > 65535 ? 0 : v); };
  std::shared_ptr<LogicSshWsSession> bridge(new LogicSshWsSession(wsConn, options));
  auto out = std::make_shared<LogicSshWsSession::Output>();
  out->pauseAt = options.PauseAt;
  out->ex = wsConn.get_executor();
  out->bridge = bridge;

  ShellHandlers handlers;
  handlers.OnOutput = [out](std::string_view data) { out->OnOutput(data); };
  handlers.OnEnd = [out](utils::Err err) { out->OnEnd(std::move(err)); };
  handlers.OnExit = [out](const ExitReport& report) { out->OnExit(report); };
  auto session = cli.GetSession(PtyRequest{"xterm", dim(cols), dim(rows)}, std::move(handlers));
  if (!session) return session.Failure();

  bridge->session = *session;
  out->buf.Locked([&](std::string&) { out->session = bridge->session.get(); });
  bridge->comboOutput = std::move(out);
  return bridge;
}

void LogicSshWsSession::Start(QuitChan& quitChan) {
  quit_ = &quitChan;
  wsConn.read_message_max(options_.MaxMessageBytes);
  // Each batch goes out as one frame.
  wsConn.auto_fragment(false);
  wsConn.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) heard_ = true;
  });
  receiveWsMsg();
  sendComboOutput();
  keepAlive();
}

void LogicSshWsSession::Wait(QuitChan& quitChan) {
  if (shellEnded_) {
    if (shellErr_) setQuit();
    return;
  }
  waitQuit_ = &quitChan;
}

void LogicSshWsSession::Close() {
  if (session) session->Close();
  comboOutput->buf.Locked([&](std::string& b) {
    comboOutput->withdrawn = true;
    comboOutput->session = nullptr;
    std::string().swap(b);
  });
}

LogicSshWsSession::Ending LogicSshWsSession::HowItEnded() const {
  if (stopping_ && !shellEnded_) return {"shutdown", std::nullopt};
  if (shellEnded_) {
    const std::optional<ExitReport> exit =
        comboOutput->buf.Locked([&](std::string&) { return comboOutput->exit; });
    if (exit && !exit->Lost) {
      if (std::optional<int> status = ExitStatusOf(*exit)) return {"exit", status};
    }
    return {"lost", std::nullopt};
  }
  return {browserClosed_ ? "browser" : "lost", std::nullopt};
}

void LogicSshWsSession::setQuit() {
  if (quit_) quit_->Set();
}

// ---- reader

void LogicSshWsSession::receiveWsMsg() {
  if (readerDone_) return;
  if (quit_->TryTake()) {
    readerEnded();
    return;
  }
  wsConn.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) {
      self->browserClosed_ = self->deadPeer_.empty() && ec == websocket::error::closed;
      if (self->stopping_) {
        // The service closed it: nothing to report.
      } else if (!self->deadPeer_.empty()) {
        global::Log->Error("reading webSocket message failed: " + self->deadPeer_);
      } else if (!IsQuietClose(ec, self->wsConn.reason().code)) {
        global::Log->Error("reading webSocket message failed: " +
                           WsReadErrorText(ec, self->wsConn.reason().code,
                                           std::string_view(self->wsConn.reason().reason.data(),
                                                            self->wsConn.reason().reason.size())));
      }
      self->readerEnded();
      return;
    }
    self->heard_ = true;
    self->onWsMsg(n);
  });
}

void LogicSshWsSession::onWsMsg(std::size_t size) {
  std::string payload = beast::buffers_to_string(readBuf_.data());
  readBuf_.consume(size);
  // One large message must not pin its memory for the terminal's life.
  if (readBuf_.capacity() > (64u << 10)) readBuf_.shrink_to_fit();

  WsMsg msg;
  if (utils::Err err = DecodeWsMsg(payload, msg)) {
    global::Log->Error("unmarshal websocket message failed：" + err->Text);
  }
  if (msg.Type == "cmd") {
    if (recorder_) recorder_->Input(msg.Msg);
    if (!msg.Msg.empty()) {
      comboOutput->buf.Locked([&](std::string&) {
        comboOutput->echoesDue = std::min(comboOutput->echoesDue + 1, kMaxEchoesDue);
      });
    }
    sendWebsocketInputCommandToSshSessionStdinPipe(std::move(msg.Msg));
  } else if (msg.Type == "resize" && msg.Cols > 0 && msg.Rows > 0 &&
             msg.Cols <= std::numeric_limits<int>::max() &&
             msg.Rows <= std::numeric_limits<int>::max()) {
    if (recorder_) recorder_->Resize(static_cast<int>(msg.Cols), static_cast<int>(msg.Rows));
    resizePty(static_cast<int>(msg.Cols), static_cast<int>(msg.Rows));
  } else {
    receiveWsMsg();
  }
}

// The shell's input may wait for the channel's window; the worker waits for it, and
// the reader reads on once the bytes are out, so the stream's thread never blocks.
void LogicSshWsSession::sendWebsocketInputCommandToSshSessionStdinPipe(std::string cmdBytes) {
  auto work = asio::make_work_guard(wsConn.get_executor());
  input_.Push([self = shared_from_this(), s = session, work = std::move(work),
               bytes = std::move(cmdBytes)]() mutable {
    bool ok = bytes.empty() || !s->Write(std::move(bytes));
    auto ex = work.get_executor();
    asio::post(ex, [self = std::move(self), ok] {
      if (!ok) global::Log->Error("ws cmd bytes write to ssh.stdin pipe failed");
      self->receiveWsMsg();
    });
    work.reset();
  });
}

void LogicSshWsSession::resizePty(int cols, int rows) {
  auto work = asio::make_work_guard(wsConn.get_executor());
  input_.Push(
      [self = shared_from_this(), s = session, work = std::move(work), cols, rows]() mutable {
        bool ok = !s->Resize(cols, rows);
        auto ex = work.get_executor();
        asio::post(ex, [self = std::move(self), ok] {
          if (!ok) global::Log->Error("ssh pty change windows size failed");
          self->receiveWsMsg();
        });
        work.reset();
      });
}

void LogicSshWsSession::readerEnded() {
  readerDone_ = true;
  pingTimer_.cancel();
  setQuit();
}

// ---- output pump

void LogicSshWsSession::sendComboOutput() {
  ticker_.expires_after(options_.Tick);
  ticker_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->onTick();
  });
}

void LogicSshWsSession::onTick() {
  const bool withdrawn =
      comboOutput->buf.Locked([&](std::string&) { return comboOutput->withdrawn; });
  if (withdrawn || quit_->TryTake()) {
    pumpDone_ = true;
    setQuit();
    return;
  }
  // A write still going counts for the new period, as a frame sent in it would.
  sentThisPeriod_ = writing_;
  flush(Send::Tick);
  // Keep the period, but never fire late ticks back to back to catch up.
  auto next = ticker_.expiry() + options_.Tick;
  if (next < std::chrono::steady_clock::now())
    next = std::chrono::steady_clock::now() + options_.Tick;
  ticker_.expires_at(next);
  ticker_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->onTick();
  });
}

void LogicSshWsSession::onOutputArrived() {
  comboOutput->buf.Locked([&](std::string&) { comboOutput->kickPending = false; });
  flush(Send::Prompt);
}

void LogicSshWsSession::flush(Send why) {
  if (writing_ || pumpDone_) return;
  std::string bytes;
  comboOutput->buf.Locked([&](std::string& b) {
    Output& out = *comboOutput;
    if (out.withdrawn) return;
    switch (why) {
      case Send::Tick:
        break;
      case Send::Drain:
        if (b.size() < options_.PauseAt) return;
        break;
      case Send::Prompt:
        if (b.empty() || b.size() >= kPromptBytes || (sentThisPeriod_ && out.echoesDue == 0))
          return;
        if (out.echoesDue > 0) --out.echoesDue;
        break;
    }
    bytes.swap(b);
    if (out.paused && out.session) {
      out.paused = false;
      out.session->Resume();
    }
  });
  sending_ = frames_.Next(bytes);
  // Nothing follows the shell's end: a tail still held is given up now.
  if (shellEnded_) sending_ += frames_.End();
  if (sending_.empty()) return;
  if (recorder_) recorder_->Output(sending_);
  writing_ = true;
  sentThisPeriod_ = true;
  wsConn.text(true);
  wsConn.async_write(asio::buffer(sending_),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       std::string().swap(self->sending_);
                       if (ec) {
                         global::Log->Error("ssh sending combo output to webSocket failed");
                         if (self->stopping_) self->stopped();
                         return;
                       }
                       if (self->stopping_) {
                         self->sendLastLine();
                         return;
                       }
                       // A full buffer has held the shell back: send it on at once rather than at
                       // the next tick, so a fast shell is limited by the browser and not by the
                       // ticker.
                       self->flush(Send::Drain);
                       // An echo that came while this frame was going out is not held for the tick.
                       self->flush(Send::Prompt);
                     });
}

// ---- stop

namespace {

constexpr std::chrono::milliseconds kCloseGrace{1000};

}  // namespace

void LogicSshWsSession::Stop(const std::string& text) {
  const bool withdrawn =
      comboOutput->buf.Locked([&](std::string&) { return comboOutput->withdrawn; });
  if (stopping_ || withdrawn || readerDone_ || pumpDone_) return;
  stopping_ = true;
  stopText_ = text;
  // A frame still going out is followed by the last line when it is done.
  if (!writing_) sendLastLine();
}

void LogicSshWsSession::sendLastLine() {
  pumpDone_ = true;
  std::string bytes = comboOutput->buf.Locked([&](std::string& b) {
    std::string out;
    if (!comboOutput->withdrawn) out.swap(b);
    return out;
  });
  sending_ = frames_.Next(bytes);
  sending_ += frames_.End();
  sending_ += "\r\n" + stopText_ + "\r\n";
  if (recorder_) recorder_->Output(sending_);
  writing_ = true;
  wsConn.text(true);
  wsConn.async_write(
      asio::buffer(sending_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) {
          self->stopped();
          return;
        }
        self->wsConn.async_close(
            websocket::close_reason(websocket::close_code::going_away, self->stopText_),
            [self](beast::error_code) { self->stopped(); });
        // The close completes only once the browser has also closed the TCP connection,
        // which it may put off: the frame is out well before this, and then the terminal
        // ends anyway. The keep-alive is over, so its timer serves.
        self->pingTimer_.expires_after(kCloseGrace);
        self->pingTimer_.async_wait([self](beast::error_code ec) {
          if (!ec) self->stopped();
        });
      });
}

void LogicSshWsSession::stopped() {
  pingTimer_.cancel();
  setQuit();
}

// ---- keep-alive

void LogicSshWsSession::keepAlive() {
  pingTimer_.expires_after(options_.PingInterval);
  pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->readerDone_) return;
    if (self->pinging_) {
      // Still queued behind a long write to a slow reader: no verdict yet.
      self->keepAlive();
      return;
    }
    if (!self->heard_) {
      // Nothing, not even a pong, for a whole period after a ping: the peer is gone.
      self->deadPeer_ = "websocket: no answer to keep-alive pings";
      beast::error_code ignored;
      beast::get_lowest_layer(self->wsConn).close(ignored);
      return;
    }
    self->heard_ = false;
    self->pinging_ = true;
    self->wsConn.async_ping({}, [self](beast::error_code) { self->pinging_ = false; });
    self->keepAlive();
  });
}

}  // namespace machine
