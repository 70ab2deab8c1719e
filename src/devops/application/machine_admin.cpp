#include "devops/application/machine_admin.h"

#include "base/biz/biz_error.h"
#include "devops/infrastructure/machine/known_hosts.h"
#include "devops/infrastructure/machine/registry.h"
#include "devops/infrastructure/persistence/machine_repo.h"

namespace application {

const machineAdminApp MachineAdmin(persistence::MachineDao);

std::string ChangedKeyText(const machine::KeyChange& change) {
  return "该机器无法连接: 主机密钥已改变 (记录的 " + change.Pinned + ", 收到的 " +
         change.Presented + ")";
}

std::optional<vo::HostKeyVO> machineAdminApp::HostKey(const entity::Machine& host) const {
  auto key = machine::HostKeys().Find(host.Ip, host.Port);
  biz::ErrIsNil(key.ErrOrNone(), "读取主机密钥失败");
  if (!key->has_value()) return std::nullopt;
  const machine::HostKey& pinned = **key;
  vo::HostKeyVO view{pinned.Address, pinned.Type, pinned.Fingerprint, std::nullopt};
  if (!pinned.FirstSeen.empty()) view.FirstSeen = pinned.FirstSeen;
  return view;
}

void machineAdminApp::ResetHostKey(const entity::Machine& host) const {
  biz::ErrIsNil(machine::HostKeys().Forget(host.Ip, host.Port), "重置主机密钥失败");
  // A live cached connection would keep the host usable under the old key; the next
  // request dials and records what the host shows now.
  machine::DropCli(host.Id);
}

void machineAdminApp::Delete(std::uint64_t id) const {
  biz::ErrIsNil(machineRepo.DeleteWithDependents(id), "删除机器失败");
  machine::DropCli(id);
}

}  // namespace application
