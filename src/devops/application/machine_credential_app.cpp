/*
 * Moves a host to key login in two steps. GenerateKeyPair stores a sealed Ed25519 key in the row's
 * PendingKey and returns its public line, while the credential in use stays as it is. Once the
 * host accepts that line, TestCredential dials with the waiting key and promotes it only if the
 * connection works. Failures are raised as BizError, so a failed test leaves the row and the
 * cached client untouched.
 */
#include "devops/application/machine_credential_app.h"

#include <string>

#include "base/biz/biz_error.h"
#include "base/global/global.h"
#include "base/mlog/mlog.h"
#include "devops/application/machine_admin.h"
#include "devops/application/machine_app.h"
#include "devops/infrastructure/machine/registry.h"
#include "devops/infrastructure/machine/ssh_key.h"
#include "devops/infrastructure/persistence/machine_repo.h"

namespace application {
namespace {

constexpr std::string_view kNoMachine = "该机器不存在";
constexpr std::string_view kUnreachable = "该机器无法连接";
constexpr std::string_view kUnreadable = "读取机器凭据失败";
constexpr std::string_view kKeyNotStored = "保存机器密钥失败";

constexpr std::string_view kPassword = "password";
constexpr std::string_view kKey = "key";

// Borrowed pointer, null when no secret key is loaded; OpenSecret then reads only values stored
// unencrypted.
const utils::SecretBox* Box() {
  return utils::DefaultSecretBox().get();
}

// The public half of a stored key (sealed text and passphrase, as the row holds them).
utils::Result<machine::PublicKey> StoredPublicHalf(const entity::Machine& m,
                                                   const std::string& sealedKey,
                                                   const std::string& sealedPassphrase) {
  auto text = OpenSecret(sealedKey, "private key", m.Id, Box());
  if (!text) return text.Failure();
  auto passphrase = OpenSecret(sealedPassphrase, "passphrase", m.Id, Box());
  if (!passphrase) return passphrase.Failure();
  auto parsed = machine::ParsePrivateKey(*text, *passphrase);
  if (!parsed) {
    return utils::Error{"stored key of host " + std::to_string(m.Id) +
                        " does not parse: " + parsed.Failure().Text};
  }
  return machine::PublicHalf(parsed->get());
}

// A waiting key takes precedence for the public half, but Method still names the login in use: a
// password host with a PendingKey shows "password" beside the new key's public line.
vo::MachineCredentialVO ViewOf(const entity::Machine& m) {
  vo::MachineCredentialVO view;
  view.Method = m.PrivateKey.empty() ? kPassword : kKey;
  utils::Result<machine::PublicKey> pub = utils::Error{};
  if (!m.PendingKey.empty()) {
    // A generated key is stored without a passphrase; m.Passphrase belongs to m.PrivateKey.
    pub = StoredPublicHalf(m, m.PendingKey, {});
  } else if (!m.PrivateKey.empty()) {
    pub = StoredPublicHalf(m, m.PrivateKey, m.Passphrase);
  } else {
    return view;
  }
  biz::ErrIsNil(pub.ErrOrNone(), kUnreadable);
  view.KeyType = pub->Type;
  view.PublicKey = pub->Line;
  return view;
}

}  // namespace

const machineCredentialApp MachineCredential(persistence::MachineDao);

vo::MachineCredentialVO machineCredentialApp::GetCredential(std::uint64_t id) const {
  auto stored = machineRepo.GetById(id);
  biz::NotNil(stored, kNoMachine);
  return ViewOf(*stored);
}

vo::MachineCredentialVO machineCredentialApp::GenerateKeyPair(std::uint64_t id,
                                                              const model::LoginAccount* by) const {
  // PrivateKey is loaded only so that ViewOf can tell the current method.
  auto stored = machineRepo.GetById(id, {"Id", "PrivateKey"});
  biz::NotNil(stored, kNoMachine);
  auto text = machine::GenerateEd25519();
  biz::ErrIsNil(text.ErrOrNone(), kKeyNotStored);
  auto sealed = SealSecret(*text);
  biz::ErrIsNil(sealed.ErrOrNone(), kKeyNotStored);

  // Fields left empty are not written, so the current credential survives; an earlier waiting key
  // is overwritten.
  entity::Machine change;
  change.Id = id;
  change.PendingKey = std::move(*sealed);
  change.SetBaseInfo(by);
  biz::ErrIsNil(machineRepo.UpdateById(change, {"PendingKey"}), kKeyNotStored);

  entity::Machine shown = *stored;
  shown.PendingKey = change.PendingKey;
  return ViewOf(shown);
}

void machineCredentialApp::TestCredential(std::uint64_t id, const model::LoginAccount* by) const {
  auto stored = machineRepo.GetById(id);
  biz::NotNil(stored, kNoMachine);
  auto info = ConnectionInfo(*stored, Box());
  biz::ErrIsNil(info.ErrOrNone(), kUnreachable);
  machine::Info probe = **info;
  if (!stored->PendingKey.empty()) {
    auto key = OpenSecret(stored->PendingKey, "waiting key", id, Box());
    biz::ErrIsNil(key.ErrOrNone(), kUnreachable);
    // With the old credential left in, the test could pass on a host that lacks the new key, and
    // promoting it would lock the host out.
    probe.Password.clear();
    probe.PrivateKey = std::move(*key);
    probe.Passphrase.clear();
  }
  machine::KeyChange changed;
  biz::ErrIsNil(machine::TestConn(probe, &changed),
                changed.Presented.empty() ? std::string(kUnreachable) : ChangedKeyText(changed));
  // Only the credential in use was tested, so there is nothing to promote or reconnect.
  if (stored->PendingKey.empty()) return;

  entity::Machine promote;
  promote.Id = id;
  // Names the exact key tested: if A was tested while B replaced it, promotion reports false and B
  // keeps waiting.
  promote.PendingKey = stored->PendingKey;
  promote.SetBaseInfo(by);
  auto promoted = machineRepo.PromotePendingKey(promote);
  biz::ErrIsNil(promoted.ErrOrNone(), kKeyNotStored);
  if (!*promoted) {
    // Another key was generated while this one was tested: that one waits now.
    global::Log->Warn("机器[" + std::to_string(id) + "]的待用密钥在测试期间已被替换，未启用");
    // The login is unchanged here, so cached clients stay.
    return;
  }
  // Connections made with the password go; the next request logs in with the key.
  machine::DropCli(id);
}

}  // namespace application
