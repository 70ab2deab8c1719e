#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utils/error.h"
#include "devops/infrastructure/machine/known_hosts.h"
#include "devops/infrastructure/machine/sftp.h"
#include "devops/infrastructure/machine/ssh_loop.h"

namespace machine {

/// The connection data of one host, as the host record holds it.
struct Info {
  uint64_t Id = 0;
  std::string Name;
  std::string Ip;
  int64_t Port = 22;
  std::string Username;
  std::string Password;
  /// Private key text (and its passphrase); when set, the login uses it, not Password.
  std::string PrivateKey;
  std::string Passphrase;
  /// The connection fields of the record this was read from, as stored (secrets sealed);
  /// a cached client is kept while a fresh read of the record gives the same.
  std::string Source;
};

/// How a remote command or shell ended: what the host reported before closing.
struct ExitReport {
  std::optional<int> Status;
  std::string Signal;  // empty when none
  std::string Message;
  bool Lost = false;  // the connection broke first
};

/// The exit status the report stands for (128 + the signal's number after a signal);
/// none when the server told neither.
std::optional<int> ExitStatusOf(const ExitReport& r);

/// None for exit status 0, else the error text of the outcome ("Process exited with
/// status 1", "... from signal KILL", "wait: remote command exited without exit status or
/// exit signal").
utils::Err ExitError(const ExitReport& report);

/// A pseudo-terminal request.
struct PtyRequest {
  std::string Term = "xterm";
  int Cols = 80;
  int Rows = 24;
};

/// Receivers of a shell's events, called on the host's I/O thread; they must not block.
struct ShellHandlers {
  /// Standard output and standard error together, in arrival order.
  std::function<void(std::string_view)> OnOutput;
  /// Once, when the shell has ended (not after Close): none for exit status 0.
  std::function<void(utils::Err)> OnEnd;
  /// Once, just before OnEnd: what the server said of the end.
  std::function<void(const ExitReport&)> OnExit;
};

/// An interactive login shell on a channel with a pty. Thread-safe.
class Session {
 public:
  struct State;
  Session(std::shared_ptr<Conn> conn, ChannelId id, std::shared_ptr<State> state);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Returns once the bytes are handed to the connection (waits while the channel's
  /// window is full); fails when the shell is gone.
  utils::Err Write(std::string data);
  /// A window-change request.
  utils::Err Resize(int cols, int rows);
  /// Stop and restart delivering output; while paused the host is held back.
  void Pause();
  void Resume();
  /// Waits until the shell ends or is closed; the judgement of ExitError.
  utils::Err Wait();
  /// Closes the channel. When it returns no handler runs any more (unless it is called
  /// from a handler itself).
  void Close();

 private:
  std::shared_ptr<Conn> conn_;
  ChannelId id_;
  std::shared_ptr<State> state_;
};

/// Bounds of one command run.
struct RunOptions {
  /// Output kept for the answer; the rest is read and dropped, and the answer then ends
  /// with the line TruncationNote(MaxOutputBytes). 0 keeps everything.
  size_t MaxOutputBytes = 0;
  /// Polled while the command runs; once it says true the command gets a hang-up and its
  /// channel is closed, and Run fails with "ssh: the run was abandoned".
  std::function<bool()> Abandoned;
};

/// "…(输出超过N MiB，已截断)", N the bound in MiB (an integer when whole).
std::string TruncationNote(size_t maxOutputBytes);

/// Settings of a client, the same for every host.
struct CliOptions {
  std::chrono::seconds Timeout{5};
  /// Further connections a client may open when the host refuses channels.
  size_t MaxExtraConnections = 8;
  /// Interval of the keep-alive probe on every connection (0: none); see Endpoint.
  std::chrono::seconds Keepalive{15};
};

/// Where and as whom a connection to the host logs in, with the client's settings.
Endpoint EndpointOf(const Info& machine, const CliOptions& options);

/// The SSH client of one host: a primary connection, and further ones opened when the
/// host refuses a channel on those it has. Shared by all requests for the host.
class Cli : public std::enable_shared_from_this<Cli> {
 public:
  /// Dials the primary connection. `onDead` runs (on the I/O thread) when that connection
  /// is found gone.
  static utils::Result<std::shared_ptr<Cli>> Connect(std::shared_ptr<const Info> machine,
                                                     std::shared_ptr<KnownHosts> keys,
                                                     CliOptions options = {},
                                                     std::function<void(Cli*)> onDead = {});
  ~Cli();

  const Info& Machine() const { return *machine_; }
  /// False once the primary connection is gone; such a client is never used again.
  bool Alive() const;
  /// Connections currently held, the primary included.
  size_t ConnectionCount() const;

  /// Runs one command; its standard output and standard error together, or the error of
  /// its outcome alone (ExitError) or of the transport.
  utils::Result<std::string> Run(const std::string& shell, const RunOptions& options = {});
  /// Opens a login shell under a pty.
  utils::Result<std::shared_ptr<Session>> GetSession(const PtyRequest& pty, ShellHandlers handlers);
  /// The client's one SFTP client, made on first use (again if the previous one ended).
  /// The error text is the cause; callers add their own prefix.
  utils::Result<std::shared_ptr<SftpCli>> GetSftpCli();

 private:
  Cli(std::shared_ptr<const Info> machine, std::shared_ptr<KnownHosts> keys, CliOptions options);
  Endpoint MakeEndpoint() const;

  struct Placed {
    std::shared_ptr<Conn> conn;
    ChannelId id;
  };
  /// Opens a channel on a connection that takes it, dialing another when all refuse.
  utils::Result<Placed> Place(const std::vector<ChannelSetup>& setup,
                              const std::shared_ptr<ChannelHandler>& handler);

  std::shared_ptr<const Info> machine_;
  std::shared_ptr<KnownHosts> keys_;
  CliOptions options_;

  mutable std::mutex connMu_;
  std::shared_ptr<Conn> primary_;
  std::vector<std::shared_ptr<Conn>> extras_;
  size_t dialing_ = 0;     // further connections being dialed, counted against the cap
  size_t dialsEnded_ = 0;  // bumped when one of those dials ends
  std::condition_variable dialEnded_;

  std::mutex sftpMu_;
  std::shared_ptr<SftpCli> sftpClient_;
};

}  // namespace machine
