#pragma once

#include <libssh/libssh.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "base/utils/error.h"

namespace machine {

/// The service's store of host keys, one OpenSSH `known_hosts` file. A key is recorded
/// on the first connection to an address (ip and port) and must match ever after.
/// Safe for concurrent use.
class KnownHosts {
 public:
  /// `file` lives in a directory that is created (mode 0700) when missing.
  explicit KnownHosts(std::filesystem::path file);

  const std::filesystem::path& File() const { return file_; }

  /// Points a fresh, not yet connected session at the store.
  utils::Err Prepare(ssh_session session) const;

  /// Checks the key the connected `session` presented for `address` ("ip:port");
  /// records it when the address is new. Fails when the key differs from the record.
  utils::Err Verify(ssh_session session, const std::string& address);

 private:
  utils::Err EnsureFile() const;

  std::filesystem::path file_;
  std::mutex mu_;
};

}  // namespace machine
