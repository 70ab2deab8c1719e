#include "devops/infrastructure/persistence/machine_script_repo.h"

#include <string>
#include <vector>

#include "base/global/global.h"

namespace persistence {
namespace {

using Meta = orm::Meta<entity::MachineScript>;

// The fields named at run time, as the generic reads select them.
utils::Result<model::detail::Mask> Selection(std::initializer_list<std::string_view> cols) {
  if (cols.size() == 0) return model::detail::AllFields<entity::MachineScript>();
  model::detail::Mask mask = 0;
  for (std::string_view name : cols) {
    const int k = Meta::IndexOf(name);
    if (k < 0) return utils::Error{"unknown field " + std::string(name) + " of MachineScript"};
    mask |= model::detail::Mask{1} << k;
  }
  return mask;
}

// The first row, in id order, of the selected columns under where.
utils::Err ReadFirst(entity::MachineScript& into, std::initializer_list<std::string_view> cols,
                     const std::string& where, const std::vector<orm::Value>& params) {
  auto mask = Selection(cols);
  if (!mask) return mask.Failure();
  const std::string table = orm::Quote(Meta::Table());
  const std::string sql = "SELECT " + model::detail::ColumnList(Meta::Columns(), *mask, {}) +
                          " FROM " + table + where + " ORDER BY " + table + ".`id` LIMIT 1";
  return model::detail::ReadFirst(into, *mask, sql, params);
}

}  // namespace

const machineScriptRepo MachineScriptDao;

utils::Err machineScriptRepo::Create(entity::MachineScript& script) const {
  return model::Insert(script);
}

utils::Err machineScriptRepo::Delete(std::uint64_t id) const {
  return model::DeleteById(entity::MachineScript{}, id);
}

std::optional<entity::MachineScript> machineScriptRepo::GetById(
    std::uint64_t id, std::initializer_list<std::string_view> cols) const {
  entity::MachineScript script;
  std::vector<orm::Value> params{orm::Codec<std::uint64_t>::ToValue(id)};
  const std::string where = " WHERE " + orm::Quote(Meta::Table()) + ".`id` = ?";
  if (utils::Err err = ReadFirst(script, cols, where, params)) {
    // A missing script is the caller's answer; anything else is worth a look.
    if (err->Text != model::kRecordNotFound) {
      global::Log->Error("读取脚本失败: " + err->Text);
    }
    return std::nullopt;
  }
  return script;
}

utils::Err machineScriptRepo::GetMachineScript(entity::MachineScript& condition,
                                               std::initializer_list<std::string_view> cols) const {
  std::vector<orm::Value> params;
  const std::string where = model::detail::Where(condition, params);
  return ReadFirst(condition, cols, where, params);
}

model::PageResult<vo::MachineScriptVO> machineScriptRepo::GetPageList(
    const entity::MachineScript& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  return model::GetPage<vo::MachineScriptVO>(page, condition, orderBy);
}

utils::Err machineScriptRepo::UpdateById(const entity::MachineScript& script) const {
  return model::UpdateById(script);
}

}  // namespace persistence
