#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/utils/error.h"
#include "base/utils/secret_box.h"
#include "devops/apis/vo/machine_vo.h"
#include "devops/domain/entity/machine.h"
#include "devops/domain/repository/db.h"
#include "devops/domain/repository/machine.h"

namespace machine {
class Cli;
struct Info;
}  // namespace machine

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

  /// One page of hosts as list rows, newest first unless ordered otherwise; with
  /// onlyIds, of those hosts only.
  virtual model::PageResult<vo::MachineVO> GetMachineList(
      const entity::Machine& condition, const model::PageParam& page,
      std::initializer_list<model::OrderTerm> orderBy = {},
      const std::vector<std::uint64_t>* onlyIds = nullptr) const = 0;

  /// Tests the connection with the values given, then inserts (Id 0) or updates the
  /// host. The credential is a password or a private key (with its passphrase), never
  /// both ("密码和私钥只能填写一个"); a key that does not parse raises "私钥格式错误: "
  /// and libssh's reason, a wrong passphrase "私钥口令错误", both before any dial. The
  /// credential given is stored encrypted and replaces the other method (a key also
  /// replaces a generated key still waiting). An update without either keeps and tests
  /// with the stored credential, but only for the stored address, port and user:
  /// otherwise it raises "修改地址、端口或用户名时必须重新输入密码" before any dial.
  /// Raises BizError "该机器无法连接" (the cause logged) when the test fails, with both
  /// fingerprints when the host key has changed (ChangedKeyText). Nothing is written
  /// when it raises. An update drops the host's cached client, so the next request
  /// dials with the record as saved.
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
      std::initializer_list<model::OrderTerm> orderBy = {},
      const std::vector<std::uint64_t>* onlyIds = nullptr) const override;
  void Save(entity::Machine& entity) const override;

 private:
  const repository::Machine& machineRepo;
};

/// The one instance, over persistence::MachineDao.
extern const machineApp Machine;

/// The connection data of a stored host, its password or key and passphrase decrypted
/// with box (which may be null while no stored value is encrypted). Fails, without the
/// secret in the text, when a stored secret cannot be read.
utils::Result<std::shared_ptr<const machine::Info>> ConnectionInfo(const entity::Machine& stored,
                                                                   const utils::SecretBox* box);

/// The connection fields of a stored host as one text (address, port, user and the
/// sealed secrets): equal texts dial the same way.
std::string RecordSource(const entity::Machine& stored);

/// From now on a cached host connection is compared with its record at most once per
/// `every` (one primary-key lookup) and dropped when the record changed or is gone, so an
/// edit through another instance takes effect here too.
void CheckCachedHosts(std::chrono::milliseconds every);

/// A stored secret of host id (what names it in the error: "password") opened with
/// box: a value stored before encryption reads as itself. The error never holds it.
utils::Result<std::string> OpenSecret(const std::string& stored, std::string_view what,
                                      std::uint64_t id, const utils::SecretBox* box);

/// The stored form of a secret (the empty one stays empty). Fails, without the secret
/// in the text, when no key is loaded.
utils::Result<std::string> SealSecret(std::string_view secret);

/// Raises "私钥格式错误: <libssh's reason>" or "私钥口令错误" unless text is a private
/// key of an accepted type that passphrase opens.
void CheckPrivateKey(std::string_view text, std::string_view passphrase);

/// At start: warns when stored secrets of hosts or registered databases are encrypted
/// under a key other than box's, which box cannot read.
void WarnUnreadableSecrets(const utils::SecretBox& box, const repository::Machine& hosts,
                           const repository::Db& dbs);

}  // namespace application
