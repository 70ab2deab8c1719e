#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mlog {

/// Levels, most severe first.
enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

/// "PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE".
std::string_view LevelName(Level level);

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

/// A field with its value in default text form (integers in decimal, texts as they are).
template <class V>
Field MakeField(std::string key, const V& value) {
  return Field(std::move(key), fmt::format("{}", value));
}

/// The arguments converted to text and concatenated, with a space between two
/// neighbours only when neither is a text. Format directives inside are not filled.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& arg) {
    using T = std::decay_t<decltype(arg)>;
    constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;
    if (!first && !isText && !prevText) out += ' ';
    if constexpr (isText) {
      out += std::string_view(arg);
    } else {
      out += fmt::format("{}", arg);
    }
    prevText = isText;
    first = false;
  };
  (one(args), ...);
  return out;
}

/// What a logging call hands to the formatter.
struct Entry {
  Level level = Level::Info;
  bool hasCaller = true;
  std::string_view file;  // as recorded at build time
  unsigned line = 0;
  Fields fields;
  std::string message;
};

/// The one line layout of the service. Never fails.
class LogFormatter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// The clock is read when a line is formatted; tests pass a fixed one.
  explicit LogFormatter(Clock clock = {}) : clock_(std::move(clock)) {}

  /// "2006-01-02 15:04:05.000 [LEVEL] [file:line] [k=v] : message\n" in local time.
  std::string Format(const Entry& entry) const;

 private:
  Clock clock_;
};

/// The lines, each with its control characters escaped (utils::EscapeLogText), joined
/// with line feeds: the message of one entry spanning several lines.
std::string EscapedLines(const std::vector<std::string>& lines);

/// A logger writing formatted entries to a file descriptor; entries below info are
/// dropped. Messages and fields are taken as outside text: their control characters are
/// escaped (utils::EscapeLogText), so an entry keeps to its line, and each field's value
/// is capped (utils::CapLogText).
///
/// Entries are written in batches (group commit): a call appends its line to the
/// pending text; the first caller finding no write in progress becomes the writer and
/// writes all that is pending with one write, again while more arrives. Other callers
/// return at once, their line in the batch that writer writes next (error level and
/// above return once their line is written). A writer that has written a few batches
/// hands over to the next caller, so no caller writes for long. One entry is one whole
/// line, entries never interleave, and pending lines are written by Flush, by the
/// destructor and, for the two process loggers, at exit.
class Logger {
 public:
  explicit Logger(int fd = 2, LogFormatter formatter = LogFormatter())
      : fd_(fd), formatter_(std::move(formatter)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  /// Writes what is still pending.
  ~Logger() { Flush(); }

  void Write(Level level, std::string message, Fields fields = {},
             std::source_location loc = std::source_location::current());
  /// One entry spanning several lines: each line escaped on its own, then joined with
  /// line feeds, the only line breaks the entry has.
  void WriteLines(Level level, const std::vector<std::string>& lines, Fields fields = {},
                  std::source_location loc = std::source_location::current());

  void Info(std::string message, std::source_location loc = std::source_location::current()) {
    Write(Level::Info, std::move(message), {}, loc);
  }
  void Warn(std::string message, std::source_location loc = std::source_location::current()) {
    Write(Level::Warning, std::move(message), {}, loc);
  }
  void Error(std::string message, std::source_location loc = std::source_location::current()) {
    Write(Level::Error, std::move(message), {}, loc);
  }
  /// Writes the entry, then ends the process with status 2.
  [[noreturn]] void Panic(std::string message,
                          std::source_location loc = std::source_location::current());

  /// Returns once every entry handed in before the call is written.
  void Flush();
  /// For a fatal signal handler: writes what is pending without waiting on other
  /// threads for long (a writer stuck in its write keeps its batch). Async-signal-safe
  /// as far as the platform's mutex try-lock is.
  void FlushFromSignal();

  /// Tests point a logger at a pipe or file. Entries handed in before go to the old one.
  void SetFd(int fd);
  /// Entries written so far.
  std::uint64_t Entries() const { return entries_.load(std::memory_order_relaxed); }

 private:
  void WriteEntry(Level level, std::string message, Fields fields, std::source_location loc);
  void Submit(std::string_view line, bool durable);
  void WaitFor(std::unique_lock<std::mutex>& lock, std::uint64_t batch, bool durable);
  void Drain(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable progress_;  // a batch taken or written, or the writer left
  std::string pending_;               // lines of batch takenCount_ + 1
  std::string batch_;                 // the writer's, used outside the lock
  std::uint64_t takenCount_ = 0;
  std::uint64_t writtenCount_ = 0;
  int waiters_ = 0;
  int rounds_ = 0;  // batches of the current writer
  bool writing_ = false;
  bool successor_ = false;  // a caller waits to take over from the writer
  int fd_;
  LogFormatter formatter_;
  std::atomic<std::uint64_t> entries_{0};
};

/// The default logger: the operation log only. Never destroyed; flushed at exit.
Logger& Default();

/// Installs handlers of the signals that end the process. A fault (SIGSEGV, SIGBUS,
/// SIGILL, SIGFPE, SIGABRT) flushes both loggers, writes the signal and the stack to
/// standard error; a request to stop (SIGTERM, SIGINT, SIGHUP) flushes both loggers.
/// Then the signal goes to the handler that was there before (the default one ends the
/// process as it would have). Signals ignored at start stay ignored.
void InstallSignalHandlers();

}  // namespace mlog
