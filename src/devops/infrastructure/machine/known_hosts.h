#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/utils/error.h"
#include "devops/infrastructure/machine/host_key_store.h"

namespace machine {

/// The key recorded for an address.
struct HostKey {
  std::string Address;      // "ip:port"
  std::string Type;         // "ssh-ed25519", ...
  std::string Fingerprint;  // "SHA256:" and the unpadded base64 of the key's hash
  std::string FirstSeen;    // RFC 3339; empty for a line that carries no time
};

/// A presented key that differs from the recorded one, by fingerprint.
struct KeyChange {
  std::string Pinned;
  std::string Presented;
};

/// The OpenSSH form of an address in known_hosts: "ip" for port 22, else "[ip]:port".
std::string HostPattern(const std::string& ip, std::int64_t port);

/// The service's pinned host keys, kept in a shared store (every instance checks against
/// the same keys) or in one OpenSSH `known_hosts` file. A key is recorded on the first
/// connection to an address (ip and port), with the time, and must match ever after
/// until it is forgotten. Safe for concurrent use.
class KnownHosts {
 public:
  /// `file` lives in a directory that is created (mode 0700) when missing.
  explicit KnownHosts(std::filesystem::path file);
  /// Keys pinned in store; `self` names this instance in the keys it pins first.
  KnownHosts(std::shared_ptr<const HostKeyStore> store, std::string self);

  /// The known_hosts file; empty with a shared store.
  const std::filesystem::path& File() const { return file_; }

  /// Points a fresh, not yet connected session at the store (with a shared store, the
  /// pinned key's type comes first among the host key algorithms).
  utils::Err Prepare(ssh_session session) const;

  /// Checks the key the connected `session` presented for `address` ("ip:port");
  /// records it when the address is new. Fails when the key differs from the record;
  /// `changed`, when given, then receives both fingerprints.
  utils::Err Verify(ssh_session session, const std::string& address, KeyChange* changed = nullptr);

  /// The key recorded for the address; none when there is none.
  utils::Result<std::optional<HostKey>> Find(const std::string& ip, std::int64_t port);

  /// Removes every line of the address, so the next connection records what it is shown.
  /// Nothing recorded is no failure.
  utils::Err Forget(const std::string& ip, std::int64_t port);

 private:
  utils::Err EnsureFile() const;
  utils::Err VerifyShared(ssh_session session, const std::string& address, KeyChange* changed);

  std::filesystem::path file_;
  std::shared_ptr<const HostKeyStore> store_;
  std::string self_;
  std::mutex mu_;
};

/// Copies the keys of an OpenSSH known_hosts file into store, for the addresses that
/// have none there yet (hashed names, markers and unreadable lines are skipped; a
/// `first-seen=` comment is kept). The number of keys it pinned.
utils::Result<int> ImportKnownHosts(const std::filesystem::path& file, const HostKeyStore& store,
                                    const std::string& self);

}  // namespace machine
