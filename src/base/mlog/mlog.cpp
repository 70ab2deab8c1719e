#include "base/mlog/mlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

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
  std::lock_guard lock(mu_);
  WriteAll(fd_, formatter_.Format(entry));
  entries_.fetch_add(1, std::memory_order_relaxed);
}

void Logger::Panic(std::string message, std::source_location loc) {
  Write(Level::Panic, std::move(message), {}, loc);
  std::exit(2);
}

Logger& Log() {
  static Logger logger(2);
  return logger;
}

Logger& Default() {
  static Logger logger(2);
  return logger;
}

}  // namespace mlog
