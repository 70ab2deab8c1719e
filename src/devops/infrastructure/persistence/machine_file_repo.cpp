/*
 * Maps each file root operation onto one call of the generic data access and decides where its
 * failure goes. Create and UpdateById return nothing, so their failures end in the log, while
 * Delete and GetMachineFile hand the error back. GetById returns nullopt for both a missing row
 * and a failed read.
 */
#include "devops/infrastructure/persistence/machine_file_repo.h"

#include <string>
#include <vector>

#include "base/global/global.h"
#include "base/mlog/mlog.h"

namespace persistence {
const machineFileRepo MachineFileDao;

void machineFileRepo::Create(entity::MachineFile& entity) const {
  if (utils::Err err = model::Insert(entity)) global::Log->Error("新增文件配置失败: " + err->Text);
}

utils::Err machineFileRepo::Delete(std::uint64_t id) const {
  // The empty entity only selects the table; the row is chosen by id.
  return model::DeleteById(entity::MachineFile{}, id);
}

std::optional<entity::MachineFile> machineFileRepo::GetById(
    std::uint64_t id, std::initializer_list<std::string_view> cols) const {
  entity::MachineFile mf;
  if (utils::Err err = model::GetById(mf, id, cols)) {
    // No row is an ordinary answer; anything else is worth a line.
    if (!err->Is(utils::ErrorKind::NotFound)) {
      global::Log->Error("读取文件配置[" + std::to_string(id) + "]失败: " + err->Text);
    }
    return std::nullopt;
  }
  return mf;
}

utils::Err machineFileRepo::GetMachineFile(entity::MachineFile& condition,
                                           std::initializer_list<std::string_view> cols) const {
  // condition is the filter going in and the row found coming out, so use it as a row only when no
  // error returns.
  return model::GetBy(condition, cols);
}

model::PageResult<entity::MachineFile> machineFileRepo::GetPageList(
    const entity::MachineFile& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  return model::GetPageOf(page, condition, {"Id", "Name", "Path", "Type", "MachineId"}, orderBy);
}

void machineFileRepo::UpdateById(const entity::MachineFile& entity) const {
  if (utils::Err err = model::UpdateById(entity)) {
    global::Log->Error("更新文件配置[" + std::to_string(entity.Id) + "]失败: " + err->Text);
  }
}

}  // namespace persistence
