#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/model/page_param.h"
#include "base/model/page_result.h"
#include "base/utils/error.h"
#include "devops/apis/vo/machine_script_vo.h"
#include "devops/domain/entity/machine_script.h"
#include "devops/domain/repository/machine.h"
#include "devops/domain/repository/machine_script.h"

namespace application {

/// The script service.
class IMachineScript {
 public:
  virtual ~IMachineScript() = default;

  /// Deletes the script with that id; raises BizError "删除失败" (the cause logged)
  /// when the database refuses.
  virtual void Delete(std::uint64_t id) const = 0;

  /// The script with that id, only the named fields read; none when absent.
  virtual std::optional<entity::MachineScript> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const = 0;

  /// Fills condition from the first matching script (see repository::MachineScript).
  virtual utils::Err GetMachineScript(entity::MachineScript& condition,
                                      std::initializer_list<std::string_view> cols = {}) const = 0;

  /// One page of scripts as list rows, newest first unless ordered otherwise.
  virtual model::PageResult<vo::MachineScriptVO> GetPageList(
      const entity::MachineScript& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const = 0;

  /// Inserts (Id 0) or updates the script. Raises BizError "该机器不存在" when it names
  /// a host other than the shared id that has no record. A failed write is logged and
  /// not reported.
  virtual void Save(entity::MachineScript& script) const = 0;
};

class machineScriptApp final : public IMachineScript {
 public:
  constexpr machineScriptApp(const repository::MachineScript& scripts,
                             const repository::Machine& machines)
      : machineScriptRepo(scripts), machineRepo(machines) {}

  void Delete(std::uint64_t id) const override;
  std::optional<entity::MachineScript> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const override;
  utils::Err GetMachineScript(entity::MachineScript& condition,
                              std::initializer_list<std::string_view> cols = {}) const override;
  model::PageResult<vo::MachineScriptVO> GetPageList(
      const entity::MachineScript& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const override;
  void Save(entity::MachineScript& script) const override;

 private:
  const repository::MachineScript& machineScriptRepo;
  const repository::Machine& machineRepo;
};

/// The one instance, over persistence::MachineScriptDao and persistence::MachineDao.
extern const machineScriptApp MachineScript;

}  // namespace application
