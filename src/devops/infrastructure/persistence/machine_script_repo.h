/*
 * Declares script access in which each write reports through Err, while GetById reduces a failure
 * to nullopt.
 */
#pragma once

#include "devops/domain/repository/machine_script.h"

namespace persistence {

/// The script table through the generic data access; stateless.
class machineScriptRepo final : public repository::MachineScript {
 public:
  // A data member without an initialiser would stop the const instance from compiling, as it is
  // defined without arguments.
  constexpr machineScriptRepo() = default;

  utils::Err Create(entity::MachineScript& script) const override;
  utils::Err Delete(std::uint64_t id) const override;
  std::optional<entity::MachineScript> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const override;
  // Returns an error when nothing could be read; the row itself arrives in condition.
  utils::Err GetMachineScript(entity::MachineScript& condition,
                              std::initializer_list<std::string_view> cols = {}) const override;
  model::PageResult<entity::MachineScript> GetPageList(
      const entity::MachineScript& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const override;
  utils::Err UpdateById(const entity::MachineScript& script) const override;
};

/// The one instance.
extern const machineScriptRepo MachineScriptDao;

}  // namespace persistence
