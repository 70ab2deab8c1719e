#include "devops/application/machine_app.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "base/biz/biz_error.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "base/model/view_copy.h"
#include "devops/application/machine_admin.h"
#include "devops/infrastructure/machine/cli.h"
#include "devops/infrastructure/machine/registry.h"
#include "devops/infrastructure/machine/ssh_key.h"
#include "devops/infrastructure/persistence/machine_repo.h"

namespace application {
namespace {

constexpr std::string_view kCliFailed = "获取客户端错误";
constexpr std::string_view kUnreachable = "该机器无法连接";

constexpr std::string_view kPasswordRequired = "修改地址、端口或用户名时必须重新输入密码";
constexpr std::string_view kOneMethod = "密码和私钥只能填写一个";
constexpr std::string_view kBadKey = "私钥格式错误: %s";
constexpr std::string_view kBadPassphrase = "私钥口令错误";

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

// The connection data of m with its secrets as given (already opened).
machine::Info ToInfo(const entity::Machine& m) {
  machine::Info info;
  info.Id = m.Id;
  info.Name = m.Name;
  info.Ip = m.Ip;
  info.Port = m.Port;
  info.Username = m.Username;
  info.Password = m.Password;
  info.PrivateKey = m.PrivateKey;
  info.Passphrase = m.Passphrase;
  return info;
}

// Seals each non-empty secret of m in place; raises when that cannot be done, so no
// secret is ever stored in the clear.
void SealAll(entity::Machine& m) {
  for (std::string* secret : {&m.Password, &m.PrivateKey, &m.Passphrase}) {
    if (secret->empty()) continue;
    auto sealed = SealSecret(*secret);
    if (!sealed) throw std::runtime_error("host secret not stored: " + sealed.Failure().Text);
    *secret = std::move(*sealed);
  }
}

}  // namespace

const machineApp Machine(persistence::MachineDao);

utils::Result<std::shared_ptr<const machine::Info>> ConnectionInfo(const entity::Machine& stored,
                                                                   const utils::SecretBox* box) {
  auto info = std::make_shared<machine::Info>(ToInfo(stored));
  info->Source = RecordSource(stored);
  const std::pair<std::string*, std::string_view> secrets[] = {
      {&info->Password, "password"},
      {&info->PrivateKey, "private key"},
      {&info->Passphrase, "passphrase"},
  };
  for (auto [secret, what] : secrets) {
    auto opened = OpenSecret(*secret, what, stored.Id, box);
    if (!opened) return opened.Failure();
    *secret = std::move(*opened);
  }
  return std::shared_ptr<const machine::Info>(std::move(info));
}

std::string RecordSource(const entity::Machine& stored) {
  std::string out;
  // Each field with its length first, so no two records give one text.
  for (const std::string& field : {stored.Ip, std::to_string(stored.Port), stored.Username,
                                   stored.Password, stored.PrivateKey, stored.Passphrase}) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
  }
  return out;
}

void CheckCachedHosts(std::chrono::milliseconds every) {
  machine::CheckRecords(
      [](std::uint64_t id) -> std::optional<std::string> {
        auto stored = persistence::MachineDao.GetById(
            id, {"Ip", "Port", "Username", "Password", "PrivateKey", "Passphrase"});
        if (!stored) return std::nullopt;
        return RecordSource(*stored);
      },
      every);
}

utils::Result<std::string> OpenSecret(const std::string& stored, std::string_view what,
                                      std::uint64_t id, const utils::SecretBox* box) {
  const std::string whose = std::string(what) + " of host " + std::to_string(id);
  return utils::OpenStoredSecret(stored, box, whose + " is encrypted but no secret key is loaded",
                                 whose + " cannot be decrypted");
}

utils::Result<std::string> SealSecret(std::string_view secret) {
  if (secret.empty()) return std::string();
  const auto& box = utils::DefaultSecretBox();
  if (!box) return utils::Error{"no secret key loaded"};
  auto sealed = box->Seal(secret);
  if (!sealed) return utils::Error{"not encrypted: " + sealed.Failure().Text};
  return std::move(*sealed);
}

void CheckPrivateKey(std::string_view text, std::string_view passphrase) {
  auto parsed = machine::ParsePrivateKey(text, passphrase);
  if (!parsed) {
    biz::IsTrue(parsed.Failed(utils::ErrorKind::Invalid), kBadPassphrase);
    biz::IsTrue(false, kBadKey, parsed.Failure().Text);
  }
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
    std::initializer_list<model::OrderTerm> orderBy,
    const std::vector<std::uint64_t>* onlyIds) const {
  return model::PageOf<vo::MachineVO>(
      machineRepo.GetMachineList(condition, page, orderBy, onlyIds));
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
  biz::IsTrue(entity.Password.empty() || entity.PrivateKey.empty(), kOneMethod);
  // A passphrase means nothing without its key.
  if (entity.PrivateKey.empty()) entity.Passphrase.clear();
  if (!entity.PrivateKey.empty()) CheckPrivateKey(entity.PrivateKey, entity.Passphrase);
  const bool credentialGiven = !entity.Password.empty() || !entity.PrivateKey.empty();

  machine::Info probe = ToInfo(entity);
  if (entity.Id != 0 && !credentialGiven) {
    // The stored credential only ever goes to the account it was given for.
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

  SealAll(entity);
  if (entity.Id == 0) {
    machineRepo.Create(entity);
    return;
  }
  if (!credentialGiven) {
    machineRepo.UpdateById(entity);
    // The next request of any feature dials what the record names now; open terminals
    // keep the connection they run on.
    machine::DropCli(entity.Id);
  } else {
    // One method per host: the credential given clears the other one. A key of the
    // operator's own also replaces a generated key still waiting for its test.
    utils::Err written =
        entity.Password.empty()
            ? machineRepo.UpdateById(entity, {"Password", "PrivateKey", "Passphrase", "PendingKey"})
            : machineRepo.UpdateById(entity, {"Password", "PrivateKey", "Passphrase"});
    if (written) {
      global::Log->Error("更新机器[" + std::to_string(entity.Id) + "]失败: " + written->Text);
    }
  }
  // The next request of any feature dials what the record holds now; open terminals
  // keep the connection they run on.
  machine::DropCli(entity.Id);
}

void WarnUnreadableSecrets(const utils::SecretBox& box, const repository::Machine& hosts,
                           const repository::Db& dbs) {
  auto onHosts = hosts.CountSealedElsewhere(box.Fingerprint());
  if (!onHosts) {
    global::Log->Error("统计加密的机器密码失败: " + onHosts.Failure().Text);
    return;
  }
  auto onDbs = dbs.CountSealedElsewhere(box.Fingerprint());
  if (!onDbs) {
    global::Log->Error("统计加密的数据库密码失败: " + onDbs.Failure().Text);
    return;
  }
  const std::int64_t total = *onHosts + *onDbs;
  if (total == 0) return;
  const std::string counted = fmt::format(
      "有 {} 个已保存的密码或私钥 (机器 {} 个，数据库 {} 个) 是用其他密钥加密的，无法解密", total,
      *onHosts, *onDbs);
  if (box.Generated()) {
    global::Log->Warn("新生成了密钥文件 " + box.KeyFile() + " (密钥 " + box.Fingerprint() +
                      ")，但" + counted +
                      "；请使用原来的数据目录 (server.data-dir) 或密钥文件 "
                      "(server.secret-key-file)，或重新保存这些机器和数据库");
  } else {
    global::Log->Warn("密钥文件 " + box.KeyFile() + " (密钥 " + box.Fingerprint() + ") 下" +
                      counted + "；请使用加密它们的密钥文件，或重新保存这些机器和数据库");
  }
}

}  // namespace application
