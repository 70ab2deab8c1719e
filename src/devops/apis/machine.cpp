#include "devops/apis/machine.h"

#include <string>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/utils/struct_utils.h"
#include "devops/apis/form/machine_form.h"
#include "devops/apis/path_id.h"

namespace apis {
namespace {

constexpr std::string_view kBadMachineId = "machineId错误";

}  // namespace

std::uint64_t ParseMachineId(std::string_view text) {
  const std::optional<std::int64_t> id = ParsePathId(text);
  biz::IsTrue(id && *id != 0, kBadMachineId);
  return static_cast<std::uint64_t>(*id);
}

std::uint64_t GetMachineId(const web::Context& g) {
  return ParseMachineId(g.Param("machineId"));
}

void Machine::Machines(ctx::ReqCtx& rc) const {
  rc.ResData = MachineApp->GetMachineList(entity::Machine{}, ginx::GetPageParam(*rc.GinCtx));
}

void Machine::SaveMachine(ctx::ReqCtx& rc) const {
  form::MachineForm machineForm;
  ginx::BindJsonAndValid(*rc.GinCtx, machineForm);
  entity::Machine machine;
  biz::ErrIsNil(utils::Copy(&machine, machineForm), "字段拷贝失败");
  machine.SetBaseInfo(rc.LoginAccount.get());
  MachineApp->Save(machine);
}

}  // namespace apis
