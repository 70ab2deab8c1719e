#pragma once

#include <optional>
#include <string>

#include "base/utils/datetime.h"
#include "base/utils/error.h"

namespace machine {

/// One pinned host key as the shared store keeps it.
struct PinnedKey {
  std::string Address;  // "ip:port"
  std::string Type;     // "ssh-ed25519", ...
  std::string Key;      // base64 of the public key blob, as in known_hosts
  utils::OptDateTime FirstSeen;
  std::string FirstBy;  // the instance that first connected
};

/// Where every instance of the service pins host keys: one key per address. Safe for
/// concurrent use; instances may race on the same address.
class HostKeyStore {
 public:
  virtual ~HostKeyStore() = default;

  /// The key pinned for the address; none when there is none.
  virtual utils::Result<std::optional<PinnedKey>> Get(const std::string& address) const = 0;

  /// Pins key unless the address already has a key: true when this call pinned it, false
  /// when another got there first (that key stays).
  virtual utils::Result<bool> Add(const PinnedKey& key) const = 0;

  /// Forgets the address's key; none pinned is no failure.
  virtual utils::Err Remove(const std::string& address) const = 0;
};

}  // namespace machine
