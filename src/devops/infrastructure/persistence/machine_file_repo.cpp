#include "devops/infrastructure/persistence/machine_file_repo.h"

#include <string>
#include <vector>

#include "base/mlog/mlog.h"

namespace persistence {
namespace {

using Meta = orm::Meta<entity::MachineFile>;

// The fields named at run time, as the generic reads select them.
utils::Result<model::detail::Mask> Selection(std::initializer_list<std::string_view> cols) {
  if (cols.size() == 0) return model::detail::AllFields<entity::MachineFile>();
  model::detail::Mask mask = 0;
  for (std::string_view name : cols) {
    const int k = Meta::IndexOf(name);
    if (k < 0) return utils::Error{"unknown field " + std::string(name) + " of MachineFile"};
    mask |= model::detail::Mask{1} << k;
  }
  return mask;
}

std::string SelectSql(model::detail::Mask mask, const std::string& where) {
  const std::string table = orm::Quote(Meta::Table());
  return "SELECT " + model::detail::ColumnList(Meta::Columns(), mask, {}) + " FROM " + table +
         where + " ORDER BY " + table + ".`id` LIMIT 1";
}

}  // namespace

const machineFileRepo MachineFileDao;

void machineFileRepo::Create(entity::MachineFile& entity) const {
  if (utils::Err err = model::Insert(entity)) mlog::Log().Error("新增文件配置失败: " + err->Text);
}

utils::Err machineFileRepo::Delete(std::uint64_t id) const {
  return model::DeleteById(entity::MachineFile{}, id);
}

std::optional<entity::MachineFile> machineFileRepo::GetById(
    std::uint64_t id, std::initializer_list<std::string_view> cols) const {
  entity::MachineFile mf;
  auto mask = Selection(cols);
  utils::Err err = mask ? utils::Err{} : utils::Err{mask.Failure()};
  if (!err) {
    std::vector<orm::Value> params{orm::Codec<std::uint64_t>::ToValue(id)};
    const std::string where = " WHERE " + orm::Quote(Meta::Table()) + ".`id` = ?";
    err = model::detail::ReadFirst(mf, *mask, SelectSql(*mask, where), params);
  }
  if (err) {
    // No row is an ordinary answer; anything else is worth a line.
    if (err->Text != model::kRecordNotFound) {
      mlog::Log().Error("读取文件配置[" + std::to_string(id) + "]失败: " + err->Text);
    }
    return std::nullopt;
  }
  return mf;
}

utils::Err machineFileRepo::GetMachineFile(entity::MachineFile& condition,
                                           std::initializer_list<std::string_view> cols) const {
  auto mask = Selection(cols);
  if (!mask) return mask.Failure();
  std::vector<orm::Value> params;
  const std::string where = model::detail::Where(condition, params);
  return model::detail::ReadFirst(condition, *mask, SelectSql(*mask, where), params);
}

model::PageResult<vo::MachineFileVO> machineFileRepo::GetPageList(
    const entity::MachineFile& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  return model::GetPage<vo::MachineFileVO>(page, condition, orderBy);
}

void machineFileRepo::UpdateById(const entity::MachineFile& entity) const {
  if (utils::Err err = model::UpdateById(entity)) {
    mlog::Log().Error("更新文件配置[" + std::to_string(entity.Id) + "]失败: " + err->Text);
  }
}

}  // namespace persistence
