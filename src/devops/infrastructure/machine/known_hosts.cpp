#include "devops/infrastructure/machine/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace machine {

KnownHosts::KnownHosts(std::filesystem::path file) : file_(std::move(file)) {}

utils::Err KnownHosts::EnsureFile() const {
  auto dir = file_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return utils::Error{"cannot create " + dir.string() + ": " + ec.message()};
      ::chmod(dir.c_str(), 0700);
    }
  }
  // libssh would create the file with the process umask; keys are not secret, but the
  // file decides whom we trust, so nobody else may write it.
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return utils::Error{"cannot open " + file_.string() + ": " + std::strerror(errno)};
  ::close(fd);
  return {};
}

utils::Err KnownHosts::Prepare(ssh_session session) const {
  if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, file_.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK) {
    return utils::Error{std::string("ssh: ") + ssh_get_error(session)};
  }
  return {};
}

utils::Err KnownHosts::Verify(ssh_session session, const std::string& address) {
  std::lock_guard lock(mu_);
  if (auto err = EnsureFile()) return err;
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return utils::Error{"ssh: the host key of " + address +
                          " has changed; refusing to connect (if the change is expected, "
                          "remove its line from " +
                          file_.string() + ")"};
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      if (ssh_session_update_known_hosts(session) != SSH_OK) {
        return utils::Error{"ssh: cannot record the host key of " + address + ": " +
                            ssh_get_error(session)};
      }
      return {};
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return utils::Error{"ssh: cannot check the host key of " + address + ": " +
                          ssh_get_error(session)};
  }
}

}  // namespace machine
