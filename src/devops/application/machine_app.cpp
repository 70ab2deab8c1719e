#include "devops/application/machine_app.h"

#include <stdexcept>
#include <string>

#include "base/biz/biz_error.h"
#include "base/mlog/mlog.h"
#include "devops/application/machine_admin.h"
#include "devops/infrastructure/machine/registry.h"
#include "devops/infrastructure/persistence/machine_repo.h"

namespace application {
namespace {

constexpr std::string_view kCliFailed = "获取客户端错误";
constexpr std::string_view kUnreachable = "该机器无法连接";

constexpr std::string_view kPasswordRequired = "修改地址、端口或用户名时必须重新输入密码";

// What no dial could reach; libssh would take port 0 for 22.
utils::Err CheckAddress(const machine::Info& m) {
  if (m.Ip.empty()) return utils::Error{"empty address"};
  if (m.Port < 1 || m.Port > 65535) {
    return utils::Error{"invalid port " + std::to_string(m.Port) + " (1 to 65535)"};
  }
  return {};
}

// Whether an update leaves the host's address, port and user as stored: a field sent
// empty or zero is not written, so it keeps the stored value.
bool SameAccount(const entity::Machine& sent, const entity::Machine& stored) {
  return (sent.Ip.empty() || sent.Ip == stored.Ip) &&
         (sent.Port == 0 || sent.Port == stored.Port) &&
         (sent.Username.empty() || sent.Username == stored.Username);
}

machine::Info ToInfo(const entity::Machine& m, std::string password) {
  machine::Info info;
  info.Id = m.Id;
  info.Name = m.Name;
  info.Ip = m.Ip;
  info.Port = m.Port;
  info.Username = m.Username;
  info.Password = std::move(password);
  return info;
}

}  // namespace

const machineApp Machine(persistence::MachineDao);

utils::Result<std::shared_ptr<const machine::Info>> ConnectionInfo(const entity::Machine& stored,
                                                                   const utils::SecretBox* box) {
  std::string password = stored.Password;
  if (utils::SecretBox::IsSealed(password)) {
    if (!box)
      return utils::Error{"password of host " + std::to_string(stored.Id) +
                          " is encrypted but no secret key is loaded"};
    auto opened = box->Open(password);
    if (!opened) {
      return utils::Error{"password of host " + std::to_string(stored.Id) +
                          " cannot be decrypted: " + opened.Failure().Text};
    }
    password = std::move(*opened);
  }
  return std::shared_ptr<const machine::Info>(
      std::make_shared<machine::Info>(ToInfo(stored, std::move(password))));
}

std::optional<entity::Machine> machineApp::GetById(
    std::uint64_t id, std::initializer_list<std::string_view> cols) const {
  return machineRepo.GetById(id, cols);
}

utils::Err machineApp::GetMachine(entity::Machine& condition,
                                  std::initializer_list<std::string_view> cols) const {
  return machineRepo.GetMachine(condition, cols);
}

model::PageResult<vo::MachineVO> machineApp::GetMachineList(
    const entity::Machine& condition, const model::PageParam& page,
    std::initializer_list<model::OrderTerm> orderBy) const {
  return machineRepo.GetMachineList(condition, page, orderBy);
}

std::shared_ptr<machine::Cli> machineApp::GetCli(std::uint64_t id) const {
  // The lookup can only say "no record"; a password it could not read is kept here so
  // the log names the real cause.
  utils::Err unreadable;
  auto cli =
      machine::GetCli(id, [&](std::uint64_t machineId) -> std::shared_ptr<const machine::Info> {
        auto stored = GetById(machineId);
        if (!stored) return nullptr;
        auto info = ConnectionInfo(*stored, utils::DefaultSecretBox().get());
        if (!info) {
          unreadable = info.Failure();
          return nullptr;
        }
        return *info;
      });
  if (!cli) biz::ErrIsNil(unreadable ? unreadable : cli.ErrOrNone(), kCliFailed);
  return *cli;
}

void machineApp::Save(entity::Machine& entity) const {
  machine::Info probe = ToInfo(entity, entity.Password);
  if (entity.Id != 0 && entity.Password.empty()) {
    // The stored password only ever goes to the account it was given for.
    if (auto stored = GetById(entity.Id)) {
      biz::IsTrue(SameAccount(entity, *stored), kPasswordRequired);
      auto info = ConnectionInfo(*stored, utils::DefaultSecretBox().get());
      biz::ErrIsNil(info.ErrOrNone(), kUnreachable);
      probe = **info;
    }
  }
  utils::Err err = CheckAddress(probe);
  machine::KeyChange changed;
  if (!err) err = machine::TestConn(probe, &changed);
  biz::ErrIsNil(err,
                changed.Presented.empty() ? std::string(kUnreachable) : ChangedKeyText(changed));

  if (!entity.Password.empty()) {
    const auto& box = utils::DefaultSecretBox();
    // Never store a host password in the clear for want of a key.
    if (!box) throw std::runtime_error("no secret key loaded: host password not stored");
    auto sealed = box->Seal(entity.Password);
    if (!sealed) throw std::runtime_error("host password not encrypted: " + sealed.Failure().Text);
    entity.Password = std::move(*sealed);
  }
  if (entity.Id != 0) {
    machineRepo.UpdateById(entity);
    // The next request of any feature dials what the record names now; open terminals
    // keep the connection they run on.
    machine::DropCli(entity.Id);
  } else {
    machineRepo.Create(entity);
  }
}

void WarnUnreadableSecrets(const utils::SecretBox& box, const repository::Machine& repo) {
  if (!box.Generated()) return;
  auto sealed = repo.CountSealedPasswords();
  if (!sealed) {
    mlog::Log().Error("统计加密的机器密码失败: " + sealed.Failure().Text);
    return;
  }
  if (*sealed == 0) return;
  mlog::Log().Warn("新生成了密钥文件 " + box.KeyFile() + " (密钥 " + box.Fingerprint() +
                   ")，但有 " + std::to_string(*sealed) +
                   " 台机器的密码是用其他密钥加密的，无法解密；请使用原来的数据目录 "
                   "(server.data-dir) 或重新保存这些机器");
}

}  // namespace application
