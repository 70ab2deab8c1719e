#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/describe.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/utils/error.h"
#include "base/web/websocket.h"
#include "devops/infrastructure/machine/cli.h"
#include "devops/infrastructure/machine/recorder.h"

namespace machine {

/// A growable byte buffer with a lock; every operation holds the lock for its whole run.
class safeBuffer {
 public:
  /// Appends the bytes; the size of the buffer afterwards.
  std::size_t Write(std::string_view bytes);
  /// The current contents.
  std::string Bytes() const;
  /// Empties the buffer.
  void Reset();
  /// The contents, the buffer emptied in the same step.
  std::string Take();
  std::size_t Size() const;

  /// Runs fn under the lock (for state that must change together with the contents).
  template <class F>
  auto Locked(F&& fn) {
    std::lock_guard lock(mu);
    return fn(buffer);
  }

 private:
  std::string buffer;
  mutable std::mutex mu;
};

/// What the browser sends, one JSON object per WebSocket message.
struct WsMsg {
  std::string Type;
  std::string Msg;
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
};
BOOST_DESCRIBE_STRUCT(WsMsg, (), (Type, Msg, Cols, Rows))

/// Decodes a payload into out field by field: a field holding the wrong JSON type stays
/// zero while the others are still taken; a payload that is no JSON object leaves all
/// of them empty. The error is the first failure met.
utils::Err DecodeWsMsg(std::string_view payload, WsMsg& out);

/// Cuts the shell's output into frames that are valid UTF-8: bytes that are no UTF-8
/// become U+FFFD, and an incomplete sequence at the end is held for the next call,
/// however long that takes. A held sequence becomes U+FFFD only when the next bytes do
/// not continue it, or at End.
class Utf8Frames {
 public:
  /// The text to send now for bytes (possibly empty: then nothing, the tail still held).
  std::string Next(std::string_view bytes);
  /// The output is over: U+FFFD for a held tail, else nothing.
  std::string End();
  bool Holding() const { return !tail_.empty(); }

 private:
  std::string tail_;
};

/// The quit channel of one terminal: room for three signals. Used on the terminal's
/// I/O thread only.
class QuitChan {
 public:
  static constexpr int kRoom = 3;
  /// Puts one signal in (dropped when the room is full, which three raisers never fill).
  void Set();
  /// Takes a signal without waiting; false when there is none.
  bool TryTake();

 private:
  int count_ = 0;
};

/// Settings of a bridge; the defaults are the service's.
struct BridgeOptions {
  std::chrono::milliseconds Tick{60};
  /// Keep-alive ping period; a peer silent for two periods in a row is taken as gone.
  std::chrono::milliseconds PingInterval{30000};
  /// Largest message read from the browser; a larger one closes with 1009.
  std::size_t MaxMessageBytes = 16u << 20;
  /// Output waiting past this holds the shell back until the browser has taken it.
  std::size_t PauseAt = 4u << 20;
};

/// One terminal: a WebSocket bridged to a login shell under a pty. Everything that touches
/// the stream (reads, writes, pings, the ticker) runs as asynchronous operations on the
/// stream's io_context, which one thread runs; the shell's output arrives from the host's
/// I/O thread, and input is written to the shell by a thread of the bridge, so neither
/// ever blocks the stream. Output goes out once per tick, all that gathered; a little
/// output goes at once when it answers input or follows a tick that had nothing to send,
/// so echoes are not held for the tick while a flood still comes one frame per tick.
class LogicSshWsSession : public std::enable_shared_from_this<LogicSshWsSession> {
 public:
  ~LogicSshWsSession();
  LogicSshWsSession(const LogicSshWsSession&) = delete;
  LogicSshWsSession& operator=(const LogicSshWsSession&) = delete;

  /// Starts the reader, the output pump and the keep-alive pings; returns at once.
  void Start(QuitChan& quitChan);
  /// Arms the wait for the shell's end: when it ended with an error, a quit signal is
  /// raised; exit status 0 raises none. Returns at once.
  void Wait(QuitChan& quitChan);
  /// Closes the shell's session and withdraws the output buffer; output still in it is
  /// not sent. Leaves the WebSocket to the tasks still running, which end by themselves:
  /// the pump at its next tick, the reader at the browser's next message or close.
  void Close();

  /// Ends the terminal for a stopping service: the output waiting and then `text` go
  /// out as the last output line, then a close frame 1001 with `text` as its reason,
  /// and the quit signal is raised. Call on the stream's thread; does nothing for a
  /// terminal that is ending anyway.
  void Stop(const std::string& text);

  /// Records the terminal from now on: output as sent, resizes, input (if the recorder
  /// takes it). Call before Start.
  void Record(std::shared_ptr<Recorder> recorder) { recorder_ = std::move(recorder); }

  /// How the terminal ended, read on the stream's thread once the quit signal is taken.
  struct Ending {
    std::string Reason;  // "browser", "exit", "lost" or "shutdown"
    std::optional<int> ExitStatus;
  };
  Ending HowItEnded() const;

  /// Opens the session; used by NewLogicSshWsSession.
  struct Private;

 private:
  friend utils::Result<std::shared_ptr<LogicSshWsSession>> NewLogicSshWsSession(std::int64_t,
                                                                                std::int64_t, Cli&,
                                                                                web::WebSocket&,
                                                                                BridgeOptions);
  LogicSshWsSession(web::WebSocket& wsConn, BridgeOptions options);

  void receiveWsMsg();
  void onWsMsg(std::size_t size);
  void sendComboOutput();
  void onTick();
  void onOutputArrived();
  // Why a frame may go: the tick sends everything waiting; a prompt send is a little
  // output sent at once (an echo, or the first output after a quiet tick); a drain
  // sends a buffer that holds the shell back without waiting for the tick.
  enum class Send { Tick, Prompt, Drain };
  void flush(Send why);
  void keepAlive();
  void sendWebsocketInputCommandToSshSessionStdinPipe(std::string cmdBytes);
  void resizePty(int cols, int rows);
  void setQuit();
  void readerEnded();
  void sendLastLine();
  void stopped();

  // The shell's side, shared with its handlers on the host's I/O thread.
  struct Output;
  std::shared_ptr<Output> comboOutput;
  // The shell's session: its input, window changes and flow control.
  std::shared_ptr<Session> session;
  web::WebSocket& wsConn;
  BridgeOptions options_;

  // Stream side: touched on the stream's thread only.
  QuitChan* quit_ = nullptr;
  boost::beast::flat_buffer readBuf_;
  boost::asio::steady_timer ticker_;
  boost::asio::steady_timer pingTimer_;
  Utf8Frames frames_;
  std::string sending_;
  bool writing_ = false;
  bool sentThisPeriod_ = false;  // a frame went (or is going) since the last tick
  bool readerDone_ = false;
  bool pumpDone_ = false;
  bool heard_ = true;     // something came from the browser since the last ping
  bool pinging_ = false;  // a ping waits to go out (behind a long write)
  std::string deadPeer_;
  bool shellEnded_ = false;
  utils::Err shellErr_;
  bool browserClosed_ = false;  // the reader ended on the browser's close frame
  bool stopping_ = false;       // Stop was called: the service is going down
  std::string stopText_;
  std::shared_ptr<Recorder> recorder_;
  QuitChan* waitQuit_ = nullptr;

  // Writes to the shell's input in order, off the stream's thread.
  class InputWorker {
   public:
    InputWorker();
    ~InputWorker();
    void Push(std::function<void()> job);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
  };
  InputWorker input_;
};

/// Opens a login shell under an "xterm" pty of cols x rows on cli and makes its bridge to
/// wsConn (whose executor must be an io_context run by one thread). The shell's output
/// collects until Start. On failure the session is closed and the error returned.
utils::Result<std::shared_ptr<LogicSshWsSession>> NewLogicSshWsSession(std::int64_t cols,
                                                                       std::int64_t rows, Cli& cli,
                                                                       web::WebSocket& wsConn,
                                                                       BridgeOptions options = {});

/// The text of a WebSocket read failure: "websocket: close 1000 (normal)" and the like for
/// a close frame, else the error's message.
std::string WsReadErrorText(const boost::system::error_code& ec, int closeCode,
                            std::string_view closeReason);

/// True for the read failures that end a terminal silently: a close with 1001 or 1005.
bool IsQuietClose(const boost::system::error_code& ec, int closeCode);

}  // namespace machine
