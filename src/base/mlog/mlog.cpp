#include "base/mlog/mlog.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "base/global/global.h"
#include "base/utils/log_text.h"

namespace mlog {
namespace {

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The whole buffer, across partial writes and interrupts. A failing stderr has
// nowhere to report to, so the rest of the line is dropped.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A writer keeps going while lines arrive, but not for ever: its own caller waits.
// After this many batches the next caller takes over.
constexpr int kMaxRounds = 4;
// Callers wait for the writer beyond this much pending text, so a slow reader of the
// log cannot make it grow without bound.
constexpr std::size_t kMaxPendingBytes = 8 << 20;
// The writer's buffer is kept between batches, unless one huge batch made it big.
constexpr std::size_t kKeptBatchBytes = 1 << 20;

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
    case Level::Error:
      return "ERROR";
    case Level::Warning:
      return "WARNING";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

std::string LogFormatter::Format(const Entry& entry) const {
  using namespace std::chrono;
  const system_clock::time_point now = clock_ ? clock_() : system_clock::now();
  const auto sinceEpoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(sinceEpoch / 1000);
  long millis = static_cast<long>(sinceEpoch % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [{}]", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                                LevelName(entry.level));
  if (entry.hasCaller) {
    const bool fullPath = entry.level <= Level::Error;
    out += fmt::format(" [{}:{}]", fullPath ? entry.file : BaseName(entry.file), entry.line);
  }
  for (const auto& [key, value] : entry.fields) out += fmt::format(" [{}={}]", key, value);
  out += " : ";
  out += entry.message;
  out += '\n';
  return out;
}

std::string EscapedLines(const std::vector<std::string>& lines) {
  std::string message;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) message += '\n';
    utils::AppendEscapedLogText(message, lines[i]);
  }
  return message;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): Info, Warn and Error move their text in
void Logger::Write(Level level, std::string message, Fields fields, std::source_location loc) {
  if (level > Level::Info) return;
  WriteEntry(level, utils::EscapeLogText(message), std::move(fields), loc);
}

void Logger::WriteLines(Level level, const std::vector<std::string>& lines, Fields fields,
                        std::source_location loc) {
  if (level > Level::Info) return;
  WriteEntry(level, EscapedLines(lines), std::move(fields), loc);
}

void Logger::WriteEntry(Level level, std::string message, Fields fields, std::source_location loc) {
  for (auto& [key, value] : fields) {
    key = utils::EscapeLogText(key);
    value = utils::EscapeLogText(utils::CapLogText(value));
  }
  Entry entry{level,
              true,
              loc.file_name(),
              static_cast<unsigned>(loc.line()),
              std::move(fields),
              std::move(message)};
  entries_.fetch_add(1, std::memory_order_relaxed);
  Submit(formatter_.Format(entry), level <= Level::Error);
}

void Logger::Submit(std::string_view line, bool durable) {
  std::unique_lock lock(mu_);
  pending_ += line;
  const std::uint64_t mine = takenCount_ + 1;
  if (writing_) {
    // A writer that has written long enough is relieved by this caller. Otherwise it
    // takes the line in its next round, and only an error line waits for that.
    if (rounds_ >= kMaxRounds && !successor_) {
      successor_ = true;
    } else if (!durable && pending_.size() <= kMaxPendingBytes) {
      return;
    }
  }
  WaitFor(lock, mine, durable);
}

void Logger::Flush() {
  std::unique_lock lock(mu_);
  WaitFor(lock, pending_.empty() ? takenCount_ : takenCount_ + 1, true);
}

void Logger::SetFd(int fd) {
  std::unique_lock lock(mu_);
  WaitFor(lock, pending_.empty() ? takenCount_ : takenCount_ + 1, true);
  fd_ = fd;
}

// Until the batch is taken (or written, when durable); the caller becomes the writer
// when nobody is writing and the batch is still pending.
void Logger::WaitFor(std::unique_lock<std::mutex>& lock, std::uint64_t batch, bool durable) {
  for (;;) {
    if ((durable ? writtenCount_ : takenCount_) >= batch) return;
    if (!writing_) {
      Drain(lock);
      continue;
    }
    ++waiters_;
    progress_.wait(lock);
    --waiters_;
  }
}

// As the writer: batch after batch while lines arrive, the lock released during each
// write so that callers only queue for an append. Leaves when nothing is pending or a
// successor waits to take over.
void Logger::Drain(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  successor_ = false;
  for (rounds_ = 0; !pending_.empty() && !successor_; ++rounds_) {
    batch_.swap(pending_);
    const std::uint64_t number = ++takenCount_;
    const int fd = fd_;
    bool wake = waiters_ > 0;
    lock.unlock();
    if (wake) progress_.notify_all();
    WriteAll(fd, batch_);
    batch_.clear();
    if (batch_.capacity() > kKeptBatchBytes) batch_.shrink_to_fit();
    lock.lock();
    writtenCount_ = number;
    wake = waiters_ > 0;
    if (wake) {
      lock.unlock();
      progress_.notify_all();
      lock.lock();
    }
  }
  writing_ = false;
  if (waiters_ > 0) progress_.notify_all();
}

void Logger::FlushFromSignal() {
  // A holder of the lock only appends or swaps; a writer may take a while, but not
  // more than about two seconds of it.
  constexpr int kTries = 20000;
  const timespec pause{0, 100 * 1000};
  for (int i = 0; i < kTries; ++i) {
    if (mu_.try_lock()) {
      if (!writing_ || i == kTries - 1) {
        WriteAll(fd_, pending_);
        pending_.clear();
        mu_.unlock();
        return;
      }
      mu_.unlock();
    }
    nanosleep(&pause, nullptr);
  }
}

void Logger::Panic(std::string message, std::source_location loc) {
  Write(Level::Panic, std::move(message), {}, loc);
  std::exit(2);
}

// Threads may still log while the process exits, so the logger outlives it.
Logger& Default() {
  static Logger* logger = [] {
    auto* l = new Logger(2);
    std::atexit([] { Default().Flush(); });
    return l;
  }();
  return *logger;
}

namespace {

// Signals that end the process: the faults get a trace, the requests to stop do not.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t kHandled = std::size(kFatalSignals) + std::size(kStopSignals);
int handledSignals[kHandled];
struct sigaction previousActions[kHandled];
std::atomic<bool> ending{false};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
  }
  return "?";
}

bool IsFatal(int sig) {
  for (int f : kFatalSignals) {
    if (f == sig) return true;
  }
  return false;
}

void WriteText(std::string_view text) {
  WriteAll(2, text);
}

// Only async-signal-safe calls from here on; backtrace was primed at installation.
void OnEndingSignal(int sig, siginfo_t* info, void*) {
  if (!ending.exchange(true)) {
    global::Log->FlushFromSignal();
    Default().FlushFromSignal();
    if (IsFatal(sig)) {
      WriteText("fatal signal ");
      WriteText(SignalName(sig));
      WriteText(", stack:\n");
      void* frames[64];
      const int n = backtrace(frames, static_cast<int>(std::size(frames)));
      backtrace_symbols_fd(frames, n, 2);
    }
  }
  for (std::size_t i = 0; i < kHandled; ++i) {
    if (handledSignals[i] == sig) sigaction(sig, &previousActions[i], nullptr);
  }
  // A fault comes back when the instruction runs again; a sent signal must be resent.
  if (info == nullptr || info->si_code <= 0 || !IsFatal(sig)) raise(sig);
}

}  // namespace

void InstallSignalHandlers() {
  Default();
  void* frame[1];
  backtrace(frame, 1);  // loads the unwinder now, not inside the handler
  struct sigaction action {};
  action.sa_sigaction = OnEndingSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  std::size_t n = 0;
  for (int sig : kFatalSignals) handledSignals[n++] = sig;
  for (int sig : kStopSignals) handledSignals[n++] = sig;
  for (std::size_t i = 0; i < kHandled; ++i) {
    sigaction(handledSignals[i], &action, &previousActions[i]);
    // A signal the process was started ignoring stays ignored.
    if (previousActions[i].sa_handler == SIG_IGN) {
      sigaction(handledSignals[i], &previousActions[i], nullptr);
    }
  }
}

}  // namespace mlog
