/*
 * Stores scripts through the generic data access and returns the error of each write to the caller
 * without logging it. Only GetById logs, because its optional has no room for the reason.
 */
#include "devops/infrastructure/persistence/machine_script_repo.h"

#include <string>
#include <vector>

#include "base/global/global.h"

namespace persistence {
const machineScriptRepo MachineScriptDao;

utils::Err machineScriptRepo::Create(entity::MachineScript& script) const {
  return model::Insert(script);
}

utils::Err machineScriptRepo::Delete(std::uint64_t id) const {
  // The empty script only selects the table.
  return model::DeleteById(entity::MachineScript{}, id);
}

std::optional<entity::MachineScript> machineScriptRepo::GetById(
    std::uint64_t id, std::initializer_list<std::string_view> cols) const {
  entity::MachineScript script;
  if (utils::Err err = model::GetById(script, id, cols)) {
    // A missing script is the caller's answer; anything else is worth a look.
    if (!err->Is(utils::ErrorKind::NotFound)) {
      global::Log->Error("读取脚本失败: " + err->Text);
    }
    return std::nullopt;
  }
  return script;
}

utils::Err machineScriptRepo::GetMachineScript(entity::MachineScript& condition,
                                               std::initializer_list<std::string_view> cols) const {
  // condition is overwritten with the row found, so a caller that needs the filter again must keep
  // a copy.
  return model::GetBy(condition, cols);
}

model::PageResult<entity::MachineScript> machineScriptRepo::GetPageList(
    const entity::MachineScript& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  // Script is in the list, so each page carries the full script texts; a large page size costs
  // accordingly.
  return model::GetPageOf(page, condition,
                          {"Id", "Name", "Script", "Type", "Description", "MachineId"}, orderBy);
}

utils::Err machineScriptRepo::UpdateById(const entity::MachineScript& script) const {
  return model::UpdateById(script);
}

}  // namespace persistence
