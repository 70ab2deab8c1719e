#pragma once

#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mlog {

/// Levels, most severe first.
enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

/// "PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE".
std::string_view LevelName(Level level);

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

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
  std::string Format(const Entry& entry) const;
};

/// A logger writing formatted entries to a file descriptor, one write per entry under
/// its own lock; entries below info are dropped.
class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}

  void Write(Level level, std::string message, Fields fields = {},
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

  /// Tests point a logger at a pipe or file.
  void SetFd(int fd) { fd_ = fd; }

 private:
  std::mutex mu_;
  int fd_;
  LogFormatter formatter_;
};

/// The general logger: startup, assertion failures, feature code.
Logger& Log();

/// The default logger: the operation log only.
Logger& Default();

}  // namespace mlog
