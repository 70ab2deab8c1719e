#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utils/error.h"

namespace machine {

class KnownHosts;
struct KeyChange;

/// Where and as whom one connection logs in.
struct Endpoint {
  std::string Ip;
  int64_t Port = 22;
  std::string Username;
  std::string Password;
  /// Bound of the TCP connect and of every blocking step of the handshake.
  std::chrono::seconds Timeout{5};
  /// Interval of the keep-alive probe once logged in (0: none). A connection whose probe
  /// stays unanswered for kKeepaliveMisses intervals is taken as gone.
  std::chrono::seconds Keepalive{0};
  /// When not empty, the login is with this private key (OpenSSH or PEM text, opened
  /// with Passphrase) and Password is not used.
  std::string PrivateKey{};
  std::string Passphrase{};
};

/// Intervals without an answer after which a connection is given up.
inline constexpr int kKeepaliveMisses = 3;

/// "ip:port".
std::string Address(const Endpoint& ep);

/// Events of one channel, always delivered on the connection's I/O thread. They must not
/// block and must not throw.
class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  virtual void OnData(std::string_view data, bool isStderr) = 0;
  virtual void OnExitStatus(int /*status*/) {}
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep the texts
  virtual void OnExitSignal(std::string /*signal*/, std::string /*message*/) {}
  /// The last event: the channel is gone, closed by either side (`lost` false) or with
  /// its connection (`lost` true).
  virtual void OnClosed(bool lost) = 0;
};

/// A setup request on a freshly opened channel (exec, pty, shell, subsystem): a libssh
/// call answering SSH_OK, SSH_AGAIN (called again later) or SSH_ERROR.
using ChannelSetup = std::function<int(ssh_channel)>;

using ChannelId = uint64_t;

/// The channel's id, or why it did not open: Kind Unavailable when the server refused
/// the channel itself while the connection lives (for instance OpenSSH's MaxSessions),
/// so another connection may take it.
using OpenResult = utils::Result<ChannelId>;

/// One SSH connection run by one I/O thread of its own. Every libssh call on the session
/// happens on that thread; the operations below may be called from any thread and post
/// work to it. Dropping the last reference closes the connection.
/// Counts of this process's SSH connections, for the metrics page.
struct SshStats {
  std::int64_t Open = 0;         // connections that exist now
  std::int64_t DialsOk = 0;      // dials that ended logged in
  std::int64_t DialsFailed = 0;  // dials that failed at any step
};
SshStats GetSshStats();

class Conn {
 public:
  /// Dials, checks the host key and logs in (Authenticate), on the calling thread,
  /// then starts the I/O thread. `onDead` runs once on the I/O thread when the
  /// connection is found gone (not after a local shutdown). When the host key has
  /// changed, `changed` (if given) receives both fingerprints.
  static utils::Result<std::shared_ptr<Conn>> Dial(const Endpoint& ep, KnownHosts& keys,
                                                   std::function<void()> onDead = {},
                                                   KeyChange* changed = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Alive() const;
  /// Open channels, including those still being set up.
  size_t ChannelCount() const;

  /// Opens a session channel and runs `setup` in order. On success `handler` gets the
  /// channel's events until OnClosed; on failure it gets none.
  std::future<OpenResult> OpenChannel(std::vector<ChannelSetup> setup,
                                      std::shared_ptr<ChannelHandler> handler);
  /// Queues bytes for the channel; `done` (optional, on the I/O thread) learns whether all
  /// of them were handed to the transport. Writes are never dropped for lack of window:
  /// they wait for it.
  void Write(ChannelId id, std::string data, std::function<void(bool)> done = {});
  /// Sends EOF once the queued writes are out.
  void SendEof(ChannelId id);
  /// Asks the pty for a new size.
  std::future<utils::Err> Resize(ChannelId id, int cols, int rows);
  /// Stops or restarts taking the channel's output. While paused the host is held back
  /// by the channel window, so buffered output stays bounded.
  void SetPaused(ChannelId id, bool paused);
  /// Closes the channel; its handler then gets OnClosed.
  void Close(ChannelId id);
  /// Sends the channel's command a signal (by its name without "SIG"), then closes the
  /// channel. Without a pty the server would leave the command running after a plain close.
  void Hangup(ChannelId id, std::string signal = "HUP");
  /// Runs `fn` on the I/O thread; false when the loop has ended (fn not run).
  bool Post(std::function<void()> fn);
  /// True on the I/O thread.
  bool OnLoopThread() const;

  struct Core;

 private:
  explicit Conn(std::shared_ptr<Core> core);
  static utils::Result<std::shared_ptr<Conn>> dial(const Endpoint& ep, KnownHosts& keys,
                                                   std::function<void()> onDead,
                                                   KeyChange* changed);
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace machine
