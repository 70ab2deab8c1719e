#include "devops/infrastructure/machine/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/global/global.h"
#include "base/mlog/mlog.h"

namespace machine {
namespace {

constexpr std::string_view kReadFailed = "获取shell文件失败";

// Script texts by name; filled on first use and never emptied.
struct ShellCache {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> texts;
};

ShellCache& shellCache() {
  static ShellCache cache;
  return cache;
}

std::optional<std::string> cached(const std::string& name) {
  auto& cache = shellCache();
  std::lock_guard lock(cache.mu);
  auto it = cache.texts.find(name);
  if (it == cache.texts.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Closes the descriptor it holds.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, or why it cannot be read.
utils::Result<std::string> readFile(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return utils::Error{"open " + path + ": " + std::strerror(errno)};
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Error{"read " + path + ": " + std::strerror(errno)};
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

// The configured script directory, so the service does not depend on where it was started.
std::string ScriptPath(const std::string& name) {
  std::string dir = "./machine/shell";
  if (global::Config && global::Config->Server && !global::Config->Server->ShellDir.empty()) {
    dir = global::Config->Server->ShellDir;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + name + ".sh";
}

}  // namespace

utils::Result<std::string> getShellContent(const std::string& name) {
  if (auto text = cached(name)) return std::move(*text);

  // Read outside the lock: two first uses at once read the file twice at worst.
  auto read = readFile(ScriptPath(name));
  if (!read) {
    const std::string& cause = read.Failure().Text;
    global::Log->Error(std::string(kReadFailed) + ": " + cause);
    return utils::Error{std::string(kReadFailed), utils::ErrorKind::Failed, cause};
  }
  auto& cache = shellCache();
  std::lock_guard lock(cache.mu);
  cache.texts[name] = *read;
  return std::move(*read);
}

}  // namespace machine
