/*
 * Declares file root access whose return types set the contract: the void writes give the caller
 * no sign of failure, and the Err methods do.
 */
#pragma once

#include "devops/domain/repository/machine_file.h"

namespace persistence {

/// The file root table through the generic data access; stateless.
class machineFileRepo final : public repository::MachineFile {
 public:
  // With no members and a constexpr constructor, the shared instance needs no initialisation at
  // run time, so other globals may use it while they start.
  constexpr machineFileRepo() = default;

  void Create(entity::MachineFile& entity) const override;
  utils::Err Delete(std::uint64_t id) const override;
  std::optional<entity::MachineFile> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const override;
  utils::Err GetMachineFile(entity::MachineFile& condition,
                            std::initializer_list<std::string_view> cols = {}) const override;
  model::PageResult<entity::MachineFile> GetPageList(
      const entity::MachineFile& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const override;
  void UpdateById(const entity::MachineFile& entity) const override;
};

/// The one instance.
extern const machineFileRepo MachineFileDao;

}  // namespace persistence
