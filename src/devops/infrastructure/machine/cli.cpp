/*
 * Runs commands, shells and SFTP on one host over SSH, spreading channels over a primary
 * connection and further ones dialed when the host refuses more. A call that needs a channel
 * builds a handler and a list of setup steps, hands both to Place, and gets back the connection
 * and channel id it landed on. From then on the I/O thread feeds output and the exit report into
 * the handler, whose OnClosed releases the waiting thread. ExitError and ExitStatusOf turn the
 * report into an error or a number. GetSftpCli holds sftpMu_ while Place takes connMu_, so code
 * that needs both locks must keep that order.
 */
#include "devops/infrastructure/machine/cli.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/utils/utf8.h"

namespace machine {

namespace {

// Gives 0 for a name not in the table, so callers that add 128 then report a plain 128.
int SignalNumber(const std::string& name) {
  static const std::map<std::string, int> numbers = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},  {"HUP", 1},   {"ILL", 4},   {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3}, {"SEGV", 11}, {"TERM", 15},
  };
  auto it = numbers.find(name);
  return it == numbers.end() ? 0 : it->second;
}

// The command is moved into the lambda because the step runs later than this call, and Place may
// run it again on another connection.
ChannelSetup Exec(std::string cmd) {
  return [cmd = std::move(cmd)](ssh_channel c) { return ssh_channel_request_exec(c, cmd.c_str()); };
}

// The longest head of `data` of at most `room` bytes that ends on a character boundary.
std::string_view headOnBoundary(std::string_view data, size_t room) {
  return data.substr(0, utils::Utf8Floor(data, room));
}

// Collects one command's output, at most `max` bytes of it (0: all), and its outcome.
struct RunHandler : ChannelHandler {
  explicit RunHandler(size_t max) : max(max) {}

  size_t max;
  std::string out;
  bool truncated = false;
  size_t produced = 0;
  ExitReport report;
  std::promise<void> done;

  // Counts every byte in `produced`, also those dropped. While `truncated` is false, `out` never
  // exceeds a nonzero `max`, so `max - out.size()` cannot wrap.
  void OnData(std::string_view data, bool) override {
    produced += data.size();
    if (truncated) return;
    if (max == 0 || data.size() <= max - out.size()) {
      out.append(data);
      return;
    }
    // With max 10, 8 bytes held and a chunk of 5, the room is 2, and fewer are kept if a character
    // would be split. Later chunks are then dropped even if they would fit, so the kept text has
    // no gap.
    out.append(headOnBoundary(data, max - out.size()));
    truncated = true;
  }
  void OnExitStatus(int status) override { report.Status = status; }
  void OnExitSignal(std::string signal, std::string message) override {
    report.Signal = std::move(signal);
    report.Message = std::move(message);
  }
  // Fulfils the promise that Execute waits on. It must come last and only once, since Execute
  // moves the fields out after it, and a promise set twice throws.
  void OnClosed(bool lost) override {
    report.Lost = lost;
    done.set_value();
  }
};

constexpr std::chrono::milliseconds kAbandonPoll{100};

}  // namespace

// Whole MiB print as an integer. Otherwise three decimals are cut of their trailing zeros: 1572864
// bytes give "1.500", then "1.5". A bound that rounds to zero, such as 100 bytes, falls back to
// the short form "9.53674e-05", so the note does not claim 0 MiB.
std::string TruncationNote(size_t maxOutputBytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  std::string n;
  if (maxOutputBytes % kMiB == 0) {
    n = std::to_string(maxOutputBytes / kMiB);
  } else {
    n = fmt::format("{:.3f}", static_cast<double>(maxOutputBytes) / kMiB);
    n.erase(n.find_last_not_of('0') + 1);
    if (n.back() == '.') n.pop_back();
    if (n == "0") n = fmt::format("{:g}", static_cast<double>(maxOutputBytes) / kMiB);
  }
  return "…(输出超过" + n + " MiB，已截断)";
}

// A reported status wins over a signal. Signal "KILL" without a status gives 128 + 9 = 137.
std::optional<int> ExitStatusOf(const ExitReport& r) {
  if (r.Status) return r.Status;
  if (!r.Signal.empty()) return 128 + SignalNumber(r.Signal);
  return std::nullopt;
}

// Without a status the signal stands in for one, so "TERM" gives "Process exited with status 143
// from signal TERM". A report with neither is an error, because the command cannot be shown to
// have succeeded.
utils::Err ExitError(const ExitReport& r) {
  if (r.Status && *r.Status == 0) return {};
  if (!r.Status && r.Signal.empty()) {
    return utils::Error{"wait: remote command exited without exit status or exit signal"};
  }
  int status = r.Status ? *r.Status : 128 + SignalNumber(r.Signal);
  std::string text = "Process exited with status " + std::to_string(status);
  if (!r.Signal.empty()) text += " from signal " + r.Signal;
  if (!r.Message.empty()) text += ". Reason was: " + r.Message;
  return utils::Error{std::move(text)};
}

Endpoint EndpointOf(const Info& m, const CliOptions& options) {
  Endpoint ep;
  ep.Ip = m.Ip;
  ep.Port = m.Port;
  ep.Username = m.Username;
  ep.Password = m.Password;
  ep.Timeout = options.Timeout;
  ep.Keepalive = options.Keepalive;
  ep.PrivateKey = m.PrivateKey;
  ep.Passphrase = m.Passphrase;
  return ep;
}

// ---- Session

struct Session::State : ChannelHandler {
  ShellHandlers handlers;
  bool userClosed = false;  // I/O thread only
  ExitReport report;        // I/O thread until ended
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  // Output is dropped once the user has closed the session. The flag needs no lock because it is
  // read and written on the I/O thread alone.
  void OnData(std::string_view data, bool) override {
    if (!userClosed && handlers.OnOutput) handlers.OnOutput(data);
  }
  void OnExitStatus(int status) override { report.Status = status; }
  void OnExitSignal(std::string signal, std::string message) override {
    report.Signal = std::move(signal);
    report.Message = std::move(message);
  }
  void OnClosed(bool lost) override {
    report.Lost = lost;
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
    if (!userClosed && handlers.OnExit) handlers.OnExit(report);
    if (!userClosed && handlers.OnEnd) handlers.OnEnd(ExitError(report));
  }
};

Session::Session(std::shared_ptr<Conn> conn, ChannelId id, std::shared_ptr<State> state)
    : conn_(std::move(conn)), id_(id), state_(std::move(state)) {}

Session::~Session() {
  Close();
}

// Off the I/O thread this blocks until the connection reports the write's result. On that thread
// it only hands the bytes over, and success says no more than that.
utils::Err Session::Write(std::string data) {
  if (conn_->OnLoopThread()) {
    conn_->Write(id_, std::move(data));
    return {};
  }
  // A promise can only be moved, so the shared pointer is what keeps the callback copyable.
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  conn_->Write(id_, std::move(data), [p](bool ok) { p->set_value(ok); });
  if (!f.get()) return utils::Error{"ssh: the shell's input is closed"};
  return {};
}

// On the I/O thread the future is dropped rather than waited for, so a refusal is not reported
// there.
utils::Err Session::Resize(int cols, int rows) {
  auto f = conn_->Resize(id_, cols, rows);
  if (conn_->OnLoopThread()) return {};
  return f.get();
}

void Session::Pause() {
  conn_->SetPaused(id_, true);
}
void Session::Resume() {
  conn_->SetPaused(id_, false);
}

// Must not be called from a handler while the shell runs, because OnClosed, which sets `ended`,
// needs that same thread. The report is read only after `ended` is seen under the lock.
utils::Err Session::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
  return ExitError(state_->report);
}

void Session::Close() {
  // The posted task holds its own reference to the state, because the Session may be destroyed
  // before the task runs.
  auto state = state_;
  conn_->Post([state] { state->userClosed = true; });
  conn_->Close(id_);
  // Waiting here on the I/O thread would block the thread that has to deliver OnClosed. Elsewhere
  // the call waits for `ended`, which stays true, so a second Close does not hang on it.
  if (conn_->OnLoopThread()) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
}

// Works as Close does, but hangs the channel up with "TERM" instead of just closing it.
void Session::Cancel() {
  auto state = state_;
  conn_->Post([state] { state->userClosed = true; });
  conn_->Hangup(id_, "TERM");
  if (conn_->OnLoopThread()) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ended; });
}

// ---- Cli

Cli::Cli(std::shared_ptr<const Info> machine, std::shared_ptr<KnownHosts> keys, CliOptions options)
    : machine_(std::move(machine)), keys_(std::move(keys)), options_(options) {}

Cli::~Cli() = default;

Endpoint Cli::MakeEndpoint() const {
  return EndpointOf(*machine_, options_);
}

utils::Result<std::shared_ptr<Cli>> Cli::Connect(std::shared_ptr<const Info> machine,
                                                 std::shared_ptr<KnownHosts> keys,
                                                 CliOptions options,
                                                 std::function<void(Cli*)> onDead) {
  auto cli = std::shared_ptr<Cli>(new Cli(std::move(machine), std::move(keys), options));
  // The connection belongs to the client and keeps this callback, so a strong pointer in it would
  // form a cycle and neither would be freed.
  std::weak_ptr<Cli> weak = cli;
  auto conn = Conn::Dial(cli->MakeEndpoint(), *cli->keys_, [weak, onDead = std::move(onDead)] {
    if (auto self = weak.lock(); self && onDead) onDead(self.get());
  });
  if (!conn) return conn.Failure();
  // The primary is set only here, before the client is handed out, and is not replaced later; that
  // is why Alive reads it without connMu_.
  cli->primary_ = std::move(*conn);
  return cli;
}

bool Cli::Alive() const {
  return primary_->Alive();
}

size_t Cli::ConnectionCount() const {
  std::lock_guard lock(connMu_);
  size_t n = primary_->Alive() ? 1 : 0;
  for (auto& c : extras_) n += c->Alive() ? 1 : 0;
  return n;
}

utils::Result<Cli::Placed> Cli::Place(const std::vector<ChannelSetup>& setup,
                                      const std::shared_ptr<ChannelHandler>& handler) {
  std::vector<std::shared_ptr<Conn>> tried;
  utils::Err last;
  // An empty result means "try another connection", a filled one is the final answer. Only a
  // refused channel or a dead connection moves on; another failure on a live connection ends the
  // search. It locks connMu_ itself, so the caller must not hold it.
  auto attempt = [&](const std::shared_ptr<Conn>& c) -> std::optional<utils::Result<Placed>> {
    tried.push_back(c);
    if (!c->Alive()) return std::nullopt;
    auto r = c->OpenChannel(setup, handler).get();
    if (r) {
      std::lock_guard lock(connMu_);
      // A further connection with nothing on it goes; the primary stays.
      std::erase_if(extras_, [&](const std::shared_ptr<Conn>& x) {
        return !x->Alive() || (x != c && x->ChannelCount() == 0);
      });
      return utils::Result<Placed>(Placed{c, *r});
    }
    last = r.Failure();
    if (r.Failed(utils::ErrorKind::Unavailable) || !c->Alive()) return std::nullopt;
    return utils::Result<Placed>(r.Failure());
  };
  // Copies the candidates under the lock, so that the slow channel opening happens without it.
  auto untried = [&] {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(connMu_);
    if (std::find(tried.begin(), tried.end(), primary_) == tried.end()) out.push_back(primary_);
    for (auto& c : extras_) {
      if (std::find(tried.begin(), tried.end(), c) == tried.end()) out.push_back(c);
    }
    return out;
  };
  // Repeats until a pass finds no untried connection, since other threads may add some meanwhile.
  for (;;) {
    auto next = untried();
    for (auto& c : next) {
      if (auto r = attempt(c)) return std::move(*r);
    }
    if (!next.empty()) continue;
    if (!primary_->Alive()) return last ? *last : utils::Error{"ssh: connection lost"};
    // Checking the cap and reserving the dial is one step, so simultaneous opens never
    // dial past it. Who finds the cap taken by dials under way waits for them and tries
    // the connections they bring.
    std::unique_lock lock(connMu_);
    size_t alive = 0;
    for (auto& c : extras_) alive += c->Alive() ? 1 : 0;
    // With a cap of 8, 6 live extras and 2 dials under way leave no room, while 5 and 2 allow one
    // more. Dead extras do not count.
    if (alive + dialing_ < options_.MaxExtraConnections) {
      ++dialing_;
      break;
    }
    if (dialing_ == 0)
      return last ? *last : utils::Error{"ssh: no connection takes another channel"};
    // Waits on a counter that only grows, because `dialing_` may drop and rise again before this
    // thread wakes.
    const size_t seen = dialsEnded_;
    dialEnded_.wait(lock, [&] { return dialsEnded_ != seen; });
  }
  // Every connection refused the channel: the host limits channels per connection.
  auto conn = Conn::Dial(MakeEndpoint(), *keys_);
  std::optional<utils::Result<Placed>> placed;
  // Tried while no other thread can see the connection, so its first channel goes to this caller.
  if (conn) placed = attempt(*conn);
  {
    std::lock_guard lock(connMu_);
    // The reservation is returned under the same lock that lists the connection, so a cap check
    // sees no gap between the two. It is returned after a failed dial too.
    --dialing_;
    ++dialsEnded_;
    // Added only now, so nobody drops it as unused before its first channel is on it.
    if (conn && (*conn)->Alive()) extras_.push_back(*conn);
  }
  dialEnded_.notify_all();
  if (!conn) return conn.Failure();
  global::Log->Info("ssh: " + Address(MakeEndpoint()) + " refused a channel; opened connection " +
                    std::to_string(ConnectionCount()));
  if (placed) return std::move(*placed);
  return last ? *last : utils::Error{"ssh: the host refused the channel"};
}

// The exit report is returned unjudged: a command that fails on the host is still a result here,
// and only a channel that cannot be placed is an error.
utils::Result<RunOutcome> Cli::Execute(const std::string& shell, const RunOptions& options) {
  auto h = std::make_shared<RunHandler>(options.MaxOutputBytes);
  auto done = h->done.get_future();
  auto placed = Place({Exec(shell)}, h);
  if (!placed) return placed.Failure();
  // The command reads an empty standard input.
  placed->conn->SendEof(placed->id);
  RunOutcome outcome;
  if (options.Abandoned) {
    // The first poll comes after 100 ms, so a command that ends sooner is never asked about.
    while (done.wait_for(kAbandonPoll) != std::future_status::ready) {
      if (options.Abandoned()) {
        outcome.Abandoned = true;
        placed->conn->Hangup(placed->id, options.AbandonSignal);
        break;
      }
    }
  }
  // Needed after a hang-up too: until OnClosed has run, the I/O thread may still write to the
  // handler whose fields are moved out below.
  done.wait();
  outcome.Output = std::move(h->out);
  outcome.Truncated = h->truncated;
  outcome.ProducedBytes = h->produced;
  outcome.Report = std::move(h->report);
  return outcome;
}

// Abandonment is judged before the exit report, and a failed command yields its error without its
// output.
utils::Result<std::string> RunAnswer(RunOutcome outcome, size_t maxOutputBytes) {
  if (outcome.Abandoned) return utils::Error{"ssh: the run was abandoned"};
  if (auto err = ExitError(outcome.Report)) return *err;
  std::string out = std::move(outcome.Output);
  if (outcome.Truncated) {
    // Puts the note on a line of its own: "abc" becomes "abc", a line feed, then the note. Empty
    // output gets the note alone.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += TruncationNote(maxOutputBytes);
  }
  return out;
}

utils::Result<std::string> Cli::Run(const std::string& shell, const RunOptions& options) {
  auto outcome = Execute(shell, options);
  if (!outcome) return outcome.Failure();
  return RunAnswer(std::move(*outcome), options.MaxOutputBytes);
}

utils::Result<std::shared_ptr<Session>> Cli::StartCommand(const std::string& shell,
                                                          ShellHandlers handlers) {
  auto state = std::make_shared<Session::State>();
  // The handlers must be in place before Place runs, since output may arrive as soon as the
  // channel is open.
  state->handlers = std::move(handlers);
  auto placed = Place({Exec(shell)}, state);
  if (!placed) return placed.Failure();
  placed->conn->SendEof(placed->id);
  return std::make_shared<Session>(placed->conn, placed->id, state);
}

utils::Result<std::shared_ptr<Session>> Cli::GetSession(const PtyRequest& pty,
                                                        ShellHandlers handlers) {
  auto state = std::make_shared<Session::State>();
  state->handlers = std::move(handlers);
  // The order matters: the terminal has to be requested before the shell that is to run in it.
  std::vector<ChannelSetup> setup = {
      [pty](ssh_channel c) {
        return ssh_channel_request_pty_size(c, pty.Term.c_str(), pty.Cols, pty.Rows);
      },
      [](ssh_channel c) { return ssh_channel_request_shell(c); },
  };
  auto placed = Place(setup, state);
  if (!placed) return placed.Failure();
  return std::make_shared<Session>(placed->conn, placed->id, state);
}

utils::Result<std::shared_ptr<SftpCli>> Cli::GetSftpCli() {
  // Held through the whole setup, so simultaneous first callers share one client. If setup fails,
  // the stored pointer is unchanged and the next call tries again.
  std::lock_guard lock(sftpMu_);
  if (sftpClient_ && sftpClient_->Alive()) return sftpClient_;
  auto core = SftpCli::NewCore();
  auto placed = Place({[](ssh_channel c) { return ssh_channel_request_subsystem(c, "sftp"); }},
                      SftpCli::AsHandler(core));
  if (!placed) return placed.Failure();
  auto sftp = SftpCli::Start(placed->conn, placed->id, core);
  if (!sftp) return sftp.Failure();
  sftpClient_ = *sftp;
  return sftpClient_;
}

}  // namespace machine
