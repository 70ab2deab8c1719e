/*
 * Reads one secret line from a stream, hiding it when the stream is a terminal. ReadSecret picks
 * the path: piped input is read once without a prompt, a terminal is prompted while NoEcho holds
 * echo off.
 */
#include "devops/admin/secret_input.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

namespace admin {
namespace {

// Echo off for as long as it lives; the terminal's settings come back on every path.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the line feed, so the cursor moves on after Enter.
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

std::optional<std::string> ReadLine(std::FILE* in) {
  std::string line;
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  // End of input at once gives none, but a bare line feed gives an empty string.
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

}  // namespace

std::optional<std::string> ReadSecret(std::FILE* in, const char* prompt, bool confirm) {
  const int fd = ::fileno(in);
  if (!::isatty(fd)) return ReadLine(in);

  // Lives until return, covering both entries.
  NoEcho quiet(fd);
  std::fprintf(stderr, "%s: ", prompt);
  std::fflush(stderr);
  auto first = ReadLine(in);
  if (!first || !confirm) return first;
  std::fprintf(stderr, "%s (again): ", prompt);
  std::fflush(stderr);
  auto second = ReadLine(in);
  const bool same = second && *second == *first;
  if (second) Wipe(*second);
  if (!same) {
    Wipe(*first);
    std::fprintf(stderr, "the two entries differ\n");
    return std::nullopt;
  }
  return first;
}

}  // namespace admin
