/*
 * Serves the host list, host saves and deletion, and the pinned host key. Handlers that act on one
 * host first resolve the path id through PathMachine, which raises an error for an unknown host,
 * so the application calls behind it get a host that was found. List and save go to MachineApp,
 * the rest to MachineAdminApp.
 */
#include "devops/apis/machine.h"

#include <string>

#include "base/biz/biz_error.h"
#include "base/ginx/ginx.h"
#include "base/utils/sprintf.h"
#include "base/utils/struct_utils.h"
#include "devops/apis/form/machine_form.h"
#include "devops/apis/path_id.h"
#include "devops/apis/vo/host_key_vo.h"

namespace apis {
namespace {

constexpr std::string_view kBadMachineId = "machineId错误";
constexpr std::string_view kNoMachine = "该机器不存在";

// The host of the path, only what these routes need read.
entity::Machine PathMachine(const application::IMachine& app, const web::Context& g) {
  const std::uint64_t id = GetMachineId(g);
  auto host = app.GetById(id, {"Name", "Ip", "Port"});
  biz::NotNil(host, kNoMachine);
  // Id is not among the loaded columns, yet the log text and DeleteMachine both read it from the
  // returned host.
  host->Id = id;
  return *host;
}

std::string Logged(const entity::Machine& host) {
  return utils::Sprintf("[machineId: %d, name: %s, address: %s:%d]", host.Id, host.Name, host.Ip,
                        host.Port);
}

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
  // Null means no restriction. A limited scope passes its list even when that is empty. The
  // pointer borrows from rc.Scope, so it is good only during this request.
  const std::vector<std::uint64_t>* only = rc.Scope && !rc.Scope->All ? &rc.Scope->Hosts : nullptr;
  rc.ResData =
      MachineApp->GetMachineList(entity::Machine{}, ginx::GetPageParam(*rc.GinCtx), {}, only);
}

void Machine::SaveMachine(ctx::ReqCtx& rc) const {
  form::MachineForm machineForm;
  ginx::BindJsonAndValid(*rc.GinCtx, machineForm);
  entity::Machine machine;
  biz::ErrIsNil(utils::Copy(&machine, machineForm), "字段拷贝失败");
  machine.SetBaseInfo(rc.LoginAccount.get());
  MachineApp->Save(machine);
}

void Machine::HostKey(ctx::ReqCtx& rc) const {
  auto key = MachineAdminApp->HostKey(PathMachine(*MachineApp, *rc.GinCtx));
  // Without a pinned key ResData stays unset, which is answered as null.
  if (!key) return;
  rc.ResData = std::move(*key);
}

void Machine::ResetHostKey(ctx::ReqCtx& rc) const {
  const entity::Machine host = PathMachine(*MachineApp, *rc.GinCtx);
  rc.ReqParam = Logged(host);
  MachineAdminApp->ResetHostKey(host);
}

void Machine::DeleteMachine(ctx::ReqCtx& rc) const {
  const entity::Machine host = PathMachine(*MachineApp, *rc.GinCtx);
  // Built before the deletion, while the name and address are at hand.
  rc.ReqParam = Logged(host);
  MachineAdminApp->Delete(host.Id);
}

}  // namespace apis
