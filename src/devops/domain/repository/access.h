#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/utils/error.h"
#include "devops/domain/entity/account.h"
#include "devops/domain/entity/grant.h"

namespace repository {

/// An account's standing as stored: its role and state, the hosts granted to it
/// directly or through a group, and its databases (ids ascending, no repeats).
struct AccountAccess {
  bool Exists = false;
  std::string Role;
  bool Disabled = false;
  std::vector<std::uint64_t> Hosts;
  std::vector<std::uint64_t> Dbs;
};

/// A group with its hosts.
struct HostGroupRow {
  entity::HostGroup Group;
  std::vector<std::uint64_t> MachineIds;
};

/// Reads and writes of roles, host groups and grants; failures carry the database's text.
class Access {
 public:
  virtual ~Access() = default;

  virtual utils::Result<AccountAccess> LoadAccount(std::uint64_t accountId) const = 0;

  /// The host of a file root, a script or a terminal session; none when the row is
  /// missing.
  virtual utils::Result<std::optional<std::uint64_t>> HostOfFile(std::uint64_t fileId) const = 0;
  virtual utils::Result<std::optional<std::uint64_t>> HostOfScript(
      std::uint64_t scriptId) const = 0;
  virtual utils::Result<std::optional<std::uint64_t>> HostOfSession(
      std::uint64_t sessionId) const = 0;

  virtual utils::Result<std::vector<HostGroupRow>> ListGroups() const = 0;
  /// Inserts (Id 0) or renames the group and replaces its hosts, in one transaction.
  virtual utils::Err SaveGroup(entity::HostGroup& group,
                               const std::vector<std::uint64_t>& machineIds) const = 0;
  /// Deletes the group, its members and the grants of it.
  virtual utils::Err DeleteGroup(std::uint64_t id) const = 0;

  /// The grants of one account (every account when accountId is 0), in id order.
  virtual utils::Result<std::vector<entity::Grant>> ListGrants(std::uint64_t accountId) const = 0;
  /// Inserts the grant, or finds the same one already there; its id is written back.
  virtual utils::Err AddGrant(entity::Grant& grant) const = 0;
  virtual utils::Err DeleteGrant(std::uint64_t id) const = 0;
  /// The account of a grant; none when there is no such grant.
  virtual utils::Result<std::optional<std::uint64_t>> AccountOfGrant(std::uint64_t id) const = 0;

  /// Deletes the account and its grants.
  virtual utils::Err DeleteAccount(std::uint64_t id) const = 0;
  /// Enabled admins other than the account excluded.
  virtual utils::Result<std::int64_t> CountOtherEnabledAdmins(std::uint64_t excluded) const = 0;
};

}  // namespace repository
