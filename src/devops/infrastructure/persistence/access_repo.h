/*
 * Declares the database-backed implementation of repository::Access, which answers what an account
 * may reach and maintains groups and grants. It holds no data members, so the shared const
 * AccessDao serves all callers.
 */
#pragma once

#include "devops/domain/repository/access.h"

namespace persistence {

/// Roles, groups and grants through the generic data access; stateless.
class accessRepo final : public repository::Access {
 public:
  constexpr accessRepo() = default;

  utils::Result<repository::AccountAccess> LoadAccount(std::uint64_t accountId) const override;
  utils::Result<std::optional<std::uint64_t>> HostOfFile(std::uint64_t fileId) const override;
  utils::Result<std::optional<std::uint64_t>> HostOfScript(std::uint64_t scriptId) const override;
  utils::Result<std::optional<std::uint64_t>> HostOfSession(std::uint64_t sessionId) const override;
  utils::Result<std::vector<repository::HostGroupRow>> ListGroups() const override;
  // Creates the group when its Id is 0 and then sets the Id; otherwise updates it and replaces its
  // members with machineIds.
  utils::Err SaveGroup(entity::HostGroup& group,
                       const std::vector<std::uint64_t>& machineIds) const override;
  utils::Err DeleteGroup(std::uint64_t id) const override;
  // An accountId of 0 lists the grants of all accounts.
  utils::Result<std::vector<entity::Grant>> ListGrants(std::uint64_t accountId) const override;
  // Sets grant.Id, also when the same grant existed before.
  utils::Err AddGrant(entity::Grant& grant) const override;
  utils::Err DeleteGrant(std::uint64_t id) const override;
  utils::Result<std::optional<std::uint64_t>> AccountOfGrant(std::uint64_t id) const override;
  utils::Err DeleteAccount(std::uint64_t id) const override;
  utils::Result<std::int64_t> CountOtherEnabledAdmins(std::uint64_t excluded) const override;
};

/// The one instance.
extern const accessRepo AccessDao;

}  // namespace persistence
