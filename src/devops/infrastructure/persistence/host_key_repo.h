#pragma once

#include "devops/infrastructure/machine/host_key_store.h"

namespace persistence {

/// Pinned host keys in the system database (t_host_key); the unique address decides
/// which instance's first insert wins. Stateless.
class hostKeyRepo final : public machine::HostKeyStore {
 public:
  constexpr hostKeyRepo() = default;

  utils::Result<std::optional<machine::PinnedKey>> Get(const std::string& address) const override;
  utils::Result<bool> Add(const machine::PinnedKey& key) const override;
  utils::Err Remove(const std::string& address) const override;
};

/// The one instance.
extern const hostKeyRepo HostKeyDao;

}  // namespace persistence
