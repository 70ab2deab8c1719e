#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "base/utils/error.h"
#include "base/utils/secret_box.h"
#include "devops/domain/entity/machine.h"
#include "devops/domain/repository/machine.h"
#include "devops/infrastructure/machine/cli.h"

namespace application {

/// The host service: the way every host feature gets its SSH client.
class IMachine {
 public:
  virtual ~IMachine() = default;

  /// The host with that id as stored (password in its stored form); none when absent.
  virtual std::optional<entity::Machine> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const = 0;

  /// The cached SSH client of the host, dialled on first use. Raises BizError
  /// "获取客户端错误" (the cause logged) when the host has no record or can't be reached;
  /// never returns null.
  virtual std::shared_ptr<machine::Cli> GetCli(std::uint64_t id) const = 0;

  /// Fills condition from the first matching host (see repository::Machine).
  virtual utils::Err GetMachine(entity::Machine& condition,
                                std::initializer_list<std::string_view> cols = {}) const = 0;

  /// One page of hosts as list rows, newest first unless ordered otherwise.
  virtual model::PageResult<vo::MachineVO> GetMachineList(
      const entity::Machine& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const = 0;

  /// Tests the connection with the values given, then inserts (Id 0) or updates the
  /// host; a non-empty password is stored encrypted. An update without a password
  /// keeps and tests with the stored one, but only for the stored address, port and
  /// user: otherwise it raises "修改地址、端口或用户名时必须重新输入密码" before any
  /// dial. Raises BizError "该机器无法连接" (the cause logged) when the test fails, with
  /// both fingerprints when the host key has changed (ChangedKeyText). Nothing is
  /// written when it raises. An update drops the host's cached client, so the next
  /// request dials the new record.
  virtual void Save(entity::Machine& entity) const = 0;
};

class machineApp final : public IMachine {
 public:
  explicit constexpr machineApp(const repository::Machine& repo) : machineRepo(repo) {}

  std::optional<entity::Machine> GetById(
      std::uint64_t id, std::initializer_list<std::string_view> cols = {}) const override;
  std::shared_ptr<machine::Cli> GetCli(std::uint64_t id) const override;
  utils::Err GetMachine(entity::Machine& condition,
                        std::initializer_list<std::string_view> cols = {}) const override;
  model::PageResult<vo::MachineVO> GetMachineList(
      const entity::Machine& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {}) const override;
  void Save(entity::Machine& entity) const override;

 private:
  const repository::Machine& machineRepo;
};

/// The one instance, over persistence::MachineDao.
extern const machineApp Machine;

/// The connection data of a stored host, its password decrypted with box (which may
/// be null while no stored value is encrypted). Fails, without the secret in the
/// text, when the stored password cannot be read.
utils::Result<std::shared_ptr<const machine::Info>> ConnectionInfo(const entity::Machine& stored,
                                                                   const utils::SecretBox* box);

/// At start: warns when box's key file was just made while hosts keep passwords
/// encrypted under some earlier key, which this key cannot read.
void WarnUnreadableSecrets(const utils::SecretBox& box, const repository::Machine& repo);

}  // namespace application
