/*
 * Stores, finds and deletes the scripts kept for hosts. Reads and deletes pass straight to the
 * script repository; Save also consults the host repository, because a script must name a known
 * host or carry the shared id. A failed delete is raised to the caller, whereas a failed write
 * ends in the log, so a normal return from Save does not prove that the row was stored.
 */
#include "devops/application/machine_script_app.h"

#include "base/biz/biz_error.h"
#include "base/global/global.h"
#include "base/model/view_copy.h"
#include "devops/infrastructure/persistence/machine_repo.h"
#include "devops/infrastructure/persistence/machine_script_repo.h"

namespace application {

const machineScriptApp MachineScript(persistence::MachineScriptDao, persistence::MachineDao);

void machineScriptApp::Delete(std::uint64_t id) const {
  biz::ErrIsNil(machineScriptRepo.Delete(id), "删除失败");
}

std::optional<entity::MachineScript> machineScriptApp::GetById(
    std::uint64_t id, std::initializer_list<std::string_view> cols) const {
  return machineScriptRepo.GetById(id, cols);
}

utils::Err machineScriptApp::GetMachineScript(entity::MachineScript& condition,
                                              std::initializer_list<std::string_view> cols) const {
  return machineScriptRepo.GetMachineScript(condition, cols);
}

model::PageResult<vo::MachineScriptVO> machineScriptApp::GetPageList(
    const entity::MachineScript& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  return model::PageOf<vo::MachineScriptVO>(
      machineScriptRepo.GetPageList(condition, page, orderBy));
}

void machineScriptApp::Save(entity::MachineScript& script) const {
  // The shared id stands for no single host, so the lookup is skipped for it. For other ids only
  // the row's existence counts, hence the single column.
  if (script.MachineId != entity::kSharedScriptMachineId) {
    biz::IsTrue(machineRepo.GetById(script.MachineId, {"Name"}).has_value(), "该机器不存在");
  }
  // The write's outcome is not the operator's answer; the log keeps the cause.
  if (script.Id != 0) {
    if (utils::Err err = machineScriptRepo.UpdateById(script)) {
      global::Log->Error("更新脚本失败: " + err->Text);
    }
  } else if (utils::Err err = machineScriptRepo.Create(script)) {
    global::Log->Error("保存脚本失败: " + err->Text);
  }
}

}  // namespace application
