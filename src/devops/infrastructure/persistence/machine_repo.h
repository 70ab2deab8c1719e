/*
 * Declares host access behind the repository interface, from pages and single rows to key
 * promotion, deletion with dependents and the sealed value count. The methods share nothing but
 * the database, so the order of calls matters only through the rows they leave.
 */
#pragma once

#include "devops/domain/repository/machine.h"

namespace persistence {

/// The host table through the generic data access; stateless.
class machineRepo final : public repository::Machine {
 public:
  constexpr machineRepo() = default;

  model::PageResult<entity::Machine> GetMachineList(
      const entity::Machine& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {},
      const std::vector<std::uint64_t>* onlyIds = nullptr) const override;
  // condition goes in as the filter and comes out as the row.
  utils::Err GetMachine(entity::Machine& condition,
                        std::initializer_list<std::string_view> cols = {}) const override;
  std::optional<entity::Machine> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const override;
  void Create(entity::Machine& machine) const override;
  // Choosing the overload chooses the error handling: this one logs a failure, the one taking
  // written returns it.
  void UpdateById(const entity::Machine& machine) const override;
  utils::Err UpdateById(const entity::Machine& machine,
                        std::initializer_list<std::string_view> written) const override;
  utils::Result<bool> PromotePendingKey(const entity::Machine& machine) const override;
  utils::Err DeleteWithDependents(std::uint64_t id) const override;
  utils::Result<std::int64_t> CountSealedElsewhere(std::string_view fingerprint) const override;
};

/// The one instance.
extern const machineRepo MachineDao;

}  // namespace persistence
