/*
 * Manages a temporary file's life: Create makes and opens it, Write appends through the
 * descriptor, and the destructor closes and removes it unless Keep gave the path away first.
 */
#include "base/web/temp_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace web {

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) std::remove(path_.c_str());
}

bool TempFile::Create(std::string_view dir, std::string_view prefix) {
  std::string tmpl(dir);
  if (tmpl.empty()) {
    const char* env = std::getenv("TMPDIR");
    tmpl = (env != nullptr && *env != '\0') ? env : "/tmp";
  }
  tmpl += "/";
  tmpl += prefix;
  tmpl += "-XXXXXX";
  // mkstemp replaces the six X's in place, so tmpl then holds the real path.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  fd_ = fd;
  path_ = std::move(tmpl);
  return true;
}

bool TempFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TempFile::Keep() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The emptied path tells the destructor that nothing is left to remove.
  return std::exchange(path_, std::string());
}

}  // namespace web
