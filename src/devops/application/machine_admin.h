#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devops/apis/vo/host_key_vo.h"
#include "devops/domain/entity/machine.h"
#include "devops/domain/repository/machine.h"

namespace machine {
struct KeyChange;
}

namespace application {

/// Keeping a host's trust and removing a host.
class IMachineAdmin {
 public:
  virtual ~IMachineAdmin() = default;

  /// The key pinned for the host's address (FirstSeen null when recorded without a
  /// time); none before the first contact. Raises BizError "读取主机密钥失败" (the cause
  /// logged) when the store cannot be read.
  virtual std::optional<vo::HostKeyVO> HostKey(const entity::Machine& host) const = 0;

  /// Forgets the key pinned for the host's address and drops the host's cached clients,
  /// so the next connection records the key it is shown. Raises BizError
  /// "重置主机密钥失败" (the cause logged) when the store cannot be rewritten.
  virtual void ResetHostKey(const entity::Machine& host) const = 0;

  /// Deletes the host with its file roots and its own scripts in one transaction and
  /// drops its cached clients. Raises BizError "删除机器失败" (the cause logged) when the
  /// database refuses; nothing is deleted then.
  virtual void Delete(std::uint64_t id) const = 0;
};

class machineAdminApp final : public IMachineAdmin {
 public:
  explicit constexpr machineAdminApp(const repository::Machine& repo) : machineRepo(repo) {}

  std::optional<vo::HostKeyVO> HostKey(const entity::Machine& host) const override;
  void ResetHostKey(const entity::Machine& host) const override;
  void Delete(std::uint64_t id) const override;

 private:
  const repository::Machine& machineRepo;
};

/// The one instance, over persistence::MachineDao and the registry's host-key store.
extern const machineAdminApp MachineAdmin;

/// The answer of a save whose connection test met a changed host key:
/// "该机器无法连接: 主机密钥已改变 (记录的 SHA256:…, 收到的 SHA256:…)".
std::string ChangedKeyText(const machine::KeyChange& change);

}  // namespace application
