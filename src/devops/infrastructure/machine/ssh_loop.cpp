/*
 * Runs an SSH connection on an I/O thread of its own, while other threads use it by posting
 * closures. Conn::Dial connects, checks the host key and logs in with blocking calls on the
 * caller's thread, then makes the session non-blocking and starts Core::Run. Each pass of Run
 * executes the posted tasks, moves every channel one step on, checks the connection and the
 * keep-alive, and sleeps until traffic, a post or the next probe. Results come back through
 * promises, done callbacks and the ChannelHandler. When the loop ends, the queue closes first,
 * then the remaining channels, and the session is freed last.
 */
#include "devops/infrastructure/machine/ssh_loop.h"

#include <libssh/callbacks.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "devops/infrastructure/machine/known_hosts.h"
#include "devops/infrastructure/machine/ssh_key.h"

namespace machine {

namespace {

// Also runs on the early returns of Conn::dial, so a session that failed half-way is disconnected
// before it is freed.
struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

struct EventFree {
  void operator()(ssh_event e) const { ssh_event_free(e); }
};
using EventPtr = std::unique_ptr<ssh_event_struct, EventFree>;

// Copying is deleted because two copies would close the same descriptor twice. Assigning fd
// directly closes nothing, so it is set just once, by Conn::dial.
struct FdCloser {
  int fd = -1;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
};

// Caps a single ssh_channel_write in Flush and sizes the stack buffer in Drain.
constexpr size_t kChunk = 32768;

// The keep-alive probe: a global request with want-reply that changes nothing on the
// server. Any answer, the usual refusal included, proves the host alive. libssh tracks
// the reply of this request (ssh_send_keepalive would not).
int SendOrCollectProbe(ssh_session s) {
  // On a non-blocking session the same call starts a probe and later asks for its result.
  // SSH_AGAIN means the answer is still out; another value ends the wait.
  return ssh_channel_cancel_forward(s, "keepalive.probe", 0);
}

}  // namespace

std::string Address(const Endpoint& ep) {
  return ep.Ip + ":" + std::to_string(ep.Port);
}

// One channel as the I/O thread sees it.
struct LoopChannel {
  // Opening waits for the server to grant the channel, Setup runs the caller's steps, Open begins
  // when the promise is fulfilled. A channel leaves through Fail in the first two states and
  // through Finish in the last, so the promise is set once.
  enum class State { Opening, Setup, Open };
  struct Out {
    std::string data;
    // Bytes libssh has already taken; the item stays at the front of the queue until this reaches
    // data.size().
    size_t off = 0;
    std::function<void(bool)> done;
  };

  ChannelId id = 0;
  ssh_channel ch = nullptr;
  // libssh keeps a pointer to this struct, and its userdata points to the LoopChannel, so the
  // object must not move while the callbacks are set.
  ssh_channel_callbacks_struct cb{};
  State state = State::Opening;
  std::vector<ChannelSetup> setup;
  size_t setupIdx = 0;
  std::shared_ptr<ChannelHandler> handler;
  std::promise<OpenResult> opened;
  std::deque<Out> out;
  // Requests and events are only noted here; Step acts on them, so that a channel is never freed
  // inside one of its own libssh callbacks.
  bool eofWanted = false, eofSent = false, closeWanted = false, remoteClosed = false;
  // While paused, incoming data stays in libssh's buffer. No new callback is certain to come for
  // it after resuming, so drainWanted makes Step fetch it.
  bool paused = false, drainWanted = false;
};

// Work for the I/O thread, posted from any thread; the eventfd wakes its poll. Once
// ended it takes no more work and tells why the loop is gone.
class TaskQueue {
 public:
  FdCloser wake{-1};

  bool Post(std::function<void()> fn) {
    {
      // Testing ended_ and queueing under one lock means a task that was accepted is still seen by
      // the RunAll that follows End.
      std::lock_guard lock(mu_);
      if (ended_) return false;
      tasks_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    // The result can be ignored: a non-blocking eventfd refuses a write only when its counter is
    // full, and then it is readable and wakes the poll anyway.
    [[maybe_unused]] auto n = ::write(wake.fd, &one, sizeof one);
    return true;
  }

  // I/O thread only: runs what was posted so far.
  void RunAll() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      // Swapping lets the tasks run without the lock, so a task may itself call Post. What it
      // posts waits for the next batch, and its eventfd write keeps the poll from sleeping through
      // it.
      batch.swap(tasks_);
    }
    for (auto& fn : batch) {
      // An exception costs only the task that threw it; the rest of the batch still runs and the
      // I/O thread survives.
      try {
        fn();
      } catch (const std::exception& e) {
        global::Log->Error(std::string("ssh loop task failed: ") + e.what());
      } catch (...) {
        global::Log->Error("ssh loop task failed");
      }
    }
  }

  // Both fields change under one lock, so a caller whose Post was refused can read the reason at
  // once.
  void End(std::string deathText) {
    std::lock_guard lock(mu_);
    ended_ = true;
    deathText_ = std::move(deathText);
  }

  std::string DeathText() {
    std::lock_guard lock(mu_);
    return deathText_.empty() ? "ssh: connection closed" : deathText_;
  }

 private:
  std::mutex mu_;  // guards tasks_, ended_, deathText_
  std::vector<std::function<void()>> tasks_;
  bool ended_ = false;
  std::string deathText_;
};

// The open channels by id. I/O thread only, but for the count, which any thread reads.
class ChannelTable {
 public:
  LoopChannel* Find(ChannelId id) {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second.get();
  }
  // Gives the channel its id.
  void Add(std::unique_ptr<LoopChannel> lc) {
    // Ids start at 1 and only rise, so a late call with the id of a removed channel finds nothing
    // instead of hitting a newer one.
    lc->id = nextId_++;
    auto id = lc->id;
    channels_.emplace(id, std::move(lc));
    // The map itself belongs to the I/O thread; this atomic copy of its size is what
    // Conn::ChannelCount reads from elsewhere.
    count_ = channels_.size();
  }
  void Erase(ChannelId id) {
    channels_.erase(id);
    count_ = channels_.size();
  }
  // The channel's node, which keeps it alive until the caller is done with it.
  auto Take(ChannelId id) {
    // Extracting leaves the LoopChannel at its address, so pointers to it hold as long as the node
    // does, while Find no longer returns it.
    auto node = channels_.extract(id);
    count_ = channels_.size();
    return node;
  }
  // A copy, because Step may erase the channel it works on and that would invalidate an iterator
  // over the map.
  std::vector<ChannelId> Ids() const {
    std::vector<ChannelId> ids;
    ids.reserve(channels_.size());
    for (auto& [id, _] : channels_) ids.push_back(id);
    return ids;
  }
  bool Empty() const { return channels_.empty(); }
  // The table must not be empty.
  LoopChannel* First() { return channels_.begin()->second.get(); }
  size_t Count() const { return count_; }

 private:
  std::map<ChannelId, std::unique_ptr<LoopChannel>> channels_;
  ChannelId nextId_ = 1;
  std::atomic<size_t> count_{0};
};

// The session and its I/O thread: keep-alive, channel steps, the end of the loop.
struct Conn::Core {
  SessionPtr session;
  EventPtr event;
  std::string address;
  std::function<void()> onDead;
  std::chrono::milliseconds keepalive{0};

  // The default id equals no running thread, so OnLoopThread is false until Run has stored its
  // own.
  std::atomic<std::thread::id> loopThread{};
  std::atomic<bool> alive{true};
  // stop is the request made by ~Conn; alive is the loop's own report and turns false once Run has
  // left its main loop.
  std::atomic<bool> stop{false};

  TaskQueue tasks;
  ChannelTable channels;

  // I/O thread only.
  std::chrono::steady_clock::time_point nextProbe;
  bool probing = false;  // a probe awaits its answer
  int misses = 0;        // intervals it has been waiting
  // Set when the keep-alive gives up; EndText prefers it to libssh's error text.
  std::string lossCause;

  bool Post(std::function<void()> fn) { return tasks.Post(std::move(fn)); }
  std::string DeathText() { return tasks.DeathText(); }
  LoopChannel* Find(ChannelId id) { return channels.Find(id); }

  static int OnWake(socket_t fd, int, void*) {
    // The read resets the eventfd counter. Without it the descriptor would stay readable and the
    // poll would return at once every time. Several posts may share one wake-up, since RunAll
    // takes all that is queued.
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
    return 0;
  }

  static int OnDataCb(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* ud) {
    auto* lc = static_cast<LoopChannel*>(ud);
    // Returning 0 tells libssh that nothing was consumed, so the bytes stay buffered for a later
    // Drain.
    if (lc->paused) return 0;
    Deliver(lc, std::string_view(static_cast<const char*>(data), len), isStderr != 0);
    return static_cast<int>(len);
  }
  static void OnCloseCb(ssh_session, ssh_channel, void* ud) {
    static_cast<LoopChannel*>(ud)->remoteClosed = true;
  }
  static void OnExitStatusCb(ssh_session, ssh_channel, int status, void* ud) {
    auto* lc = static_cast<LoopChannel*>(ud);
    Guard([&] { lc->handler->OnExitStatus(status); });
  }
  static void OnExitSignalCb(ssh_session, ssh_channel, const char* signal, int, const char* msg,
                             const char*, void* ud) {
    auto* lc = static_cast<LoopChannel*>(ud);
    // The texts may be null in libssh's callback; the handler gets empty ones instead.
    Guard([&] { lc->handler->OnExitSignal(signal ? signal : "", msg ? msg : ""); });
  }

  template <class F>
  static void Guard(F&& f) {
    // Handler exceptions must neither unwind through libssh's C code nor end the I/O thread.
    try {
      f();
    } catch (...) {
      global::Log->Error("ssh channel handler failed");
    }
  }
  static void Deliver(LoopChannel* lc, std::string_view data, bool isStderr) {
    Guard([&] { lc->handler->OnData(data, isStderr); });
  }

  // Runs as a task and only prepares the channel. The open request goes out in StepAll, which
  // follows RunAll in the same pass.
  void Open(std::vector<ChannelSetup> setup, std::shared_ptr<ChannelHandler> handler,
            std::promise<OpenResult> opened) {
    // A task that slipped in just before the queue closed runs after alive was cleared, and fails
    // here with the reason the loop ended.
    if (!alive) {
      opened.set_value(utils::Error{DeathText()});
      return;
    }
    auto lc = std::make_unique<LoopChannel>();
    lc->ch = ssh_channel_new(session.get());
    if (!lc->ch) {
      opened.set_value(utils::Error{std::string("ssh: ") + ssh_get_error(session.get())});
      return;
    }
    lc->setup = std::move(setup);
    lc->handler = std::move(handler);
    lc->opened = std::move(opened);
    lc->cb.userdata = lc.get();
    lc->cb.channel_data_function = &OnDataCb;
    lc->cb.channel_close_function = &OnCloseCb;
    lc->cb.channel_exit_status_function = &OnExitStatusCb;
    lc->cb.channel_exit_signal_function = &OnExitSignalCb;
    // Records the struct's size, by which libssh tells which callbacks it holds, so it has to come
    // before the registration.
    ssh_callbacks_init(&lc->cb);
    ssh_set_channel_callbacks(lc->ch, &lc->cb);
    channels.Add(std::move(lc));
  }

  bool Connected() {
    return ssh_is_connected(session.get()) &&
           (ssh_get_status(session.get()) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  std::string SshError() { return std::string("ssh: ") + ssh_get_error(session.get()); }

  // Removes a channel whose open or setup failed; the handler hears nothing.
  void Fail(LoopChannel* lc, std::string text, bool refused) {
    // The callbacks go first because cb is destroyed together with lc. After the Erase below, lc
    // must not be touched, so callers return at once.
    ssh_remove_channel_callbacks(lc->ch, &lc->cb);
    if (lc->state != LoopChannel::State::Opening) ssh_channel_close(lc->ch);
    ssh_channel_free(lc->ch);
    // Unavailable tells the caller that the server refused this channel while the connection
    // itself still works.
    lc->opened.set_value(utils::Error{
        std::move(text), refused ? utils::ErrorKind::Unavailable : utils::ErrorKind::Failed});
    channels.Erase(lc->id);
  }

  // Removes an open channel; its handler hears OnClosed last.
  void Finish(LoopChannel* lc, bool lost) {
    ssh_remove_channel_callbacks(lc->ch, &lc->cb);
    // With the connection lost there is no peer left to send a close to.
    if (!lost) ssh_channel_close(lc->ch);
    ssh_channel_free(lc->ch);
    // The node keeps lc alive to the end of this function, though calls made by id already find
    // the channel gone. Writes still queued hear false before the handler hears OnClosed.
    auto node = channels.Take(lc->id);
    for (auto& o : lc->out) {
      if (o.done) o.done(false);
    }
    Guard([&] { lc->handler->OnClosed(lost); });
  }

  void Drain(LoopChannel* lc) {
    char buf[kChunk];
    for (int isStderr = 0; isStderr < 2; ++isStderr) {
      // A result of 0 means nothing is buffered and a negative one end of file or an error; both
      // move on to the next stream. Standard output is emptied before standard error.
      for (int n; (n = ssh_channel_read_nonblocking(lc->ch, buf, sizeof buf, isStderr)) > 0;) {
        Deliver(lc, std::string_view(buf, static_cast<size_t>(n)), isStderr != 0);
        if (lc->paused) return;
      }
    }
  }

  // Hands queued bytes to libssh as far as the peer's window allows.
  bool Flush(LoopChannel* lc) {
    while (!lc->out.empty()) {
      auto& o = lc->out.front();
      uint32_t win = ssh_channel_window_size(lc->ch);
      if (win == 0) return true;
      // With 100000 bytes queued and a window of 40000, the first write offers 32768 and the
      // second 7232. If libssh takes both, off is 40000, the window is 0 and the loop stops there.
      size_t n = std::min({o.data.size() - o.off, static_cast<size_t>(win), kChunk});
      // An empty Write skips libssh but still gets its done(true), in its turn in the queue.
      int rc = n == 0 ? 0 : ssh_channel_write(lc->ch, o.data.data() + o.off, n);
      if (rc < 0) return false;
      o.off += static_cast<size_t>(rc);
      if (o.off < o.data.size()) {
        if (rc == 0) return true;
        continue;
      }
      // Moved out first, because pop_front destroys the item that o refers to.
      auto done = std::move(o.done);
      lc->out.pop_front();
      if (done) done(true);
    }
    // Reached only with the queue empty, so the end of file follows all bytes written before it.
    // Marking it sent beforehand keeps a failure from being retried.
    if (lc->eofWanted && !lc->eofSent) {
      lc->eofSent = true;
      if (ssh_channel_send_eof(lc->ch) == SSH_ERROR) return false;
    }
    return true;
  }

  // Falls through from one state to the next as long as libssh does not answer SSH_AGAIN; the next
  // pass then repeats the same call. Fail and Finish destroy lc, hence the return with each.
  void Step(LoopChannel* lc) {
    using S = LoopChannel::State;
    if (lc->state == S::Opening) {
      int rc = ssh_channel_open_session(lc->ch);
      if (rc == SSH_AGAIN) return;
      if (rc != SSH_OK) {
        // A denied request counts as a refusal only while the connection is up; otherwise it is an
        // ordinary failure.
        bool refused = ssh_get_error_code(session.get()) == SSH_REQUEST_DENIED && Connected();
        return Fail(lc, SshError(), refused);
      }
      lc->state = S::Setup;
    }
    if (lc->state == S::Setup) {
      while (lc->setupIdx < lc->setup.size()) {
        // A step that returns SSH_AGAIN is called again from its start on a later pass, so it has
        // to tolerate repeated calls.
        int rc = lc->setup[lc->setupIdx](lc->ch);
        if (rc == SSH_AGAIN) return;
        if (rc != SSH_OK) return Fail(lc, SshError(), false);
        ++lc->setupIdx;
      }
      lc->setup.clear();
      lc->state = S::Open;
      lc->opened.set_value(lc->id);
    }
    // Tested before Flush, so closing drops the bytes still queued and their callbacks hear false.
    if (lc->closeWanted) return Finish(lc, false);
    if (!Flush(lc)) return Finish(lc, false);
    if (lc->drainWanted && !lc->paused) {
      lc->drainWanted = false;
      Drain(lc);
    }
    if (lc->remoteClosed || ssh_channel_is_closed(lc->ch)) {
      // Whatever the host sent before closing still reaches the handler.
      lc->paused = false;
      Drain(lc);
      Finish(lc, false);
    }
  }

  void StepAll() {
    for (auto id : channels.Ids()) {
      if (auto* lc = Find(id)) Step(lc);
    }
  }

  // One keep-alive step: collects the answer to the probe in flight, or counts one more
  // interval without it, and sends the next probe. False once the host has left a probe
  // unanswered for kKeepaliveMisses intervals.
  bool Probe() {
    if (probing) {
      if (SendOrCollectProbe(session.get()) == SSH_AGAIN) {
        // libssh keeps one global request in flight: the same probe goes on waiting.
        return ++misses < kKeepaliveMisses;
      }
      probing = false;
      misses = 0;
    }
    // An immediate result leaves nothing to wait for, so the next interval simply sends another
    // probe.
    probing = SendOrCollectProbe(session.get()) == SSH_AGAIN;
    return true;
  }

  // Milliseconds dopoll may sleep: until the next probe, or for ever without keep-alive.
  int PollTimeout(std::chrono::steady_clock::time_point now) const {
    if (keepalive.count() <= 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextProbe - now).count();
    // The cast rounds down, so one is added: 2.7 ms left gives 2 and then 3. With 0.4 ms left a
    // timeout of 0 would make the loop spin until the probe is due. An overdue probe gives 1.
    return static_cast<int>(std::max<long long>(left, 0) + 1);
  }

  // Why the loop ended, as work posted after it is told.
  std::string EndText(bool lost) const {
    if (!lossCause.empty()) return lossCause;
    if (!lost) return "ssh: connection closed";
    const char* e = ssh_get_error(session.get());
    return std::string("ssh: connection lost") + (e && *e ? std::string(": ") + e : "");
  }

  void Run() {
    loopThread = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "ssh-io");
    bool lost = false;
    int errors = 0;
    nextProbe = std::chrono::steady_clock::now() + keepalive;
    while (!stop) {
      // Tasks come before the steps, so flags and bytes they set are acted on in the same pass and
      // not after the next sleep.
      tasks.RunAll();
      StepAll();
      if (!Connected()) {
        lost = true;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (keepalive.count() > 0 && now >= nextProbe) {
        // Counted from now, not from the missed due time, so a late pass does not cause a burst of
        // probes.
        nextProbe = now + keepalive;
        if (!Probe()) {
          // Whole seconds: 3 misses at an interval of 15000 ms would read 45 s.
          lossCause = "ssh: connection lost: no answer to keep-alive for " +
                      std::to_string(kKeepaliveMisses * keepalive.count() / 1000) + " s";
          lost = true;
          break;
        }
      }
      // Sleeps until an event or the next probe: an idle connection costs no wake-ups.
      int rc = ssh_event_dopoll(event.get(), PollTimeout(now));
      if (rc == SSH_ERROR) {
        // While the session still looks connected, up to 100 poll errors in a row are tolerated;
        // the next one ends the loop. A successful poll resets the count.
        if (!Connected() || ++errors > 100) {
          lost = true;
          break;
        }
      } else {
        errors = 0;
      }
    }
    // The order matters: alive turns false so that late Open tasks fail, then End shuts the queue,
    // and only then can the last RunAll be sure that no task follows it.
    alive = false;
    tasks.End(EndText(lost));
    tasks.RunAll();  // work posted meanwhile sees the loop gone and fails
    if (lost) global::Log->Error("ssh connection to " + address + " lost: " + DeathText());
    // Finish and Fail each remove the channel they get, so the loop ends. Channels not yet open
    // fail their promise, since their handler was never told of an opening.
    while (!channels.Empty()) {
      auto* lc = channels.First();
      if (lc->state == LoopChannel::State::Open) {
        Finish(lc, lost);
      } else {
        Fail(lc, DeathText(), false);
      }
    }
    // Not called when ~Conn stopped the loop. By now the channels have been closed and their
    // handlers told.
    if (lost && onDead) Guard(onDead);
    // The event lets go of the descriptor and the session before either is freed. The session is
    // freed here, on the thread that used it, even if a Conn still holds the Core.
    ssh_event_remove_fd(event.get(), tasks.wake.fd);
    ssh_event_remove_session(event.get(), session.get());
    event.reset();
    session.reset();
  }
};

namespace {

std::atomic<std::int64_t> openConns{0};
std::atomic<std::int64_t> dialsOk{0};
std::atomic<std::int64_t> dialsFailed{0};

}  // namespace

SshStats GetSshStats() {
  return SshStats{openConns.load(), dialsOk.load(), dialsFailed.load()};
}

// Counted here and in the destructor; dial builds a Conn only after everything that can return an
// error, so failed dials do not show as open.
Conn::Conn(std::shared_ptr<Core> core) : core_(std::move(core)) {
  ++openConns;
}

utils::Result<std::shared_ptr<Conn>> Conn::Dial(const Endpoint& ep, KnownHosts& keys,
                                                std::function<void()> onDead, KeyChange* changed) {
  auto dialed = dial(ep, keys, std::move(onDead), changed);
  ++(dialed ? dialsOk : dialsFailed);
  return dialed;
}

utils::Result<std::shared_ptr<Conn>> Conn::dial(const Endpoint& ep, KnownHosts& keys,
                                                std::function<void()> onDead, KeyChange* changed) {
  auto address = Address(ep);
  SessionPtr s(ssh_new());
  if (!s) return utils::Error{"ssh: cannot create a session"};
  int port = static_cast<int>(ep.Port);
  // libssh reads this option through a pointer to long, so the variable must keep that type.
  long timeout = static_cast<long>(ep.Timeout.count());
  // Keeps libssh from applying the ssh configuration files of the machine this runs on.
  bool no = false;
  int nodelay = 1;  // small channel requests must not wait for delayed ACKs
  int verbosity = SSH_LOG_NOLOG;
  if (ssh_options_set(s.get(), SSH_OPTIONS_HOST, ep.Ip.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_USER, ep.Username.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_NODELAY, &nodelay) != SSH_OK) {
    return utils::Error{"ssh: " + std::string(ssh_get_error(s.get()))};
  }
  if (auto err = keys.Prepare(s.get())) return *err;
  if (ssh_connect(s.get()) != SSH_OK) {
    return utils::Error{"dial tcp " + address + ": " + ssh_get_error(s.get())};
  }
  // Verify needs the key exchange to be done and must come before Authenticate: when it returns an
  // error, neither password nor key is offered to the host.
  if (auto err = keys.Verify(s.get(), address, changed)) return *err;
  if (auto err = Authenticate(s.get(), ep)) return *err;
  // From here on calls return SSH_AGAIN instead of waiting, which Step and Probe rely on.
  ssh_set_blocking(s.get(), 0);

  auto core = std::make_shared<Core>();
  core->address = address;
  core->onDead = std::move(onDead);
  core->keepalive = ep.Keepalive;
  core->tasks.wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  core->event.reset(ssh_event_new());
  // On failure core is destroyed before s, being declared later, so the event goes before the
  // session it watches.
  if (core->tasks.wake.fd < 0 || !core->event ||
      ssh_event_add_session(core->event.get(), s.get()) != SSH_OK ||
      ssh_event_add_fd(core->event.get(), core->tasks.wake.fd, POLLIN, &Core::OnWake, nullptr) !=
          SSH_OK) {
    return utils::Error{"ssh: cannot set up the connection's event loop"};
  }
  core->session = std::move(s);
  auto conn = std::shared_ptr<Conn>(new Conn(core));
  // The thread holds its own reference to the Core, which outlives the Conn when the destructor
  // detaches.
  conn->thread_ = std::thread([core] { core->Run(); });
  return conn;
}

Conn::~Conn() {
  --openConns;
  // Set before the post: the empty task only wakes the poll, and the loop must then find stop
  // already true.
  core_->stop = true;
  core_->Post([] {});
  if (thread_.joinable()) {
    // The last owner may be a handler running on the loop itself; the thread keeps the
    // core alive and finishes on its own then.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool Conn::Alive() const {
  return core_->alive;
}
size_t Conn::ChannelCount() const {
  return core_->channels.Count();
}
bool Conn::OnLoopThread() const {
  return core_->loopThread.load() == std::this_thread::get_id();
}

bool Conn::Post(std::function<void()> fn) {
  return core_->Post(std::move(fn));
}

// The future is fulfilled by the loop, so waiting for it on the loop thread would never end.
std::future<OpenResult> Conn::OpenChannel(std::vector<ChannelSetup> setup,
                                          std::shared_ptr<ChannelHandler> handler) {
  // Shared because std::function needs a copyable closure and because the promise is still needed
  // here when Post refuses the task.
  auto p = std::make_shared<std::promise<OpenResult>>();
  auto f = p->get_future();
  // A plain pointer is enough, since Run's thread keeps the Core alive while tasks run; an owning
  // one inside the Core's own queue would form a cycle.
  auto core = core_.get();
  auto task = [core, p, setup = std::move(setup), handler = std::move(handler)]() mutable {
    core->Open(std::move(setup), std::move(handler), std::move(*p));
  };
  if (!core_->Post(std::move(task))) p->set_value(utils::Error{core_->DeathText()});
  return f;
}

void Conn::Write(ChannelId id, std::string data, std::function<void(bool)> done) {
  auto core = core_.get();
  // Shared so that done survives a refused Post, which destroys the closure. It then runs on the
  // caller's thread, otherwise on the loop thread.
  auto d = std::make_shared<std::function<void(bool)>>(std::move(done));
  bool posted = core_->Post([core, id, data = std::move(data), d]() mutable {
    auto* lc = core->Find(id);
    // Bytes written after SendEof or Close are turned away, while those queued before SendEof
    // still go out.
    if (!lc || lc->eofWanted || lc->closeWanted || lc->remoteClosed) {
      if (*d) (*d)(false);
      return;
    }
    lc->out.push_back({std::move(data), 0, std::move(*d)});
  });
  if (!posted && *d) (*d)(false);
}

void Conn::SendEof(ChannelId id) {
  auto core = core_.get();
  core_->Post([core, id] {
    if (auto* lc = core->Find(id)) lc->eofWanted = true;
  });
}

std::future<utils::Err> Conn::Resize(ChannelId id, int cols, int rows) {
  auto p = std::make_shared<std::promise<utils::Err>>();
  auto f = p->get_future();
  auto core = core_.get();
  bool posted = core_->Post([core, id, cols, rows, p] {
    auto* lc = core->Find(id);
    // Unlike Write, this calls libssh within the task, so it does not wait behind queued bytes.
    if (!lc || lc->state != LoopChannel::State::Open) {
      p->set_value(utils::Error{"ssh: channel closed"});
    } else if (ssh_channel_change_pty_size(lc->ch, cols, rows) == SSH_ERROR) {
      p->set_value(utils::Error{core->SshError()});
    } else {
      p->set_value(std::nullopt);
    }
  });
  if (!posted) p->set_value(utils::Error{core_->DeathText()});
  return f;
}

void Conn::SetPaused(ChannelId id, bool paused) {
  auto core = core_.get();
  core_->Post([core, id, paused] {
    auto* lc = core->Find(id);
    if (!lc) return;
    // Only the change from paused to running asks for a drain. If the channel is paused again
    // before its next Step, the request stays set until it resumes.
    if (lc->paused && !paused) lc->drainWanted = true;
    lc->paused = paused;
  });
}

void Conn::Close(ChannelId id) {
  auto core = core_.get();
  core_->Post([core, id] {
    if (auto* lc = core->Find(id)) lc->closeWanted = true;
  });
}

void Conn::Hangup(ChannelId id, std::string signal) {
  auto core = core_.get();
  core_->Post([core, id, signal = std::move(signal)] {
    auto* lc = core->Find(id);
    if (!lc) return;
    // The server sends it to the command's process group; a refusal changes nothing.
    if (lc->state == LoopChannel::State::Open && !lc->remoteClosed) {
      // Sent straight from the task, ahead of the close that Step performs later in the same pass.
      ssh_channel_request_send_signal(lc->ch, signal.c_str());
    }
    lc->closeWanted = true;
  });
}

}  // namespace machine
