#pragma once

#include <cstdint>

#include "base/model/login_account.h"
#include "devops/apis/vo/machine_credential_vo.h"
#include "devops/domain/repository/machine.h"

namespace application {

/// How hosts log in: the credential in use, generated keys and their first test.
class IMachineCredential {
 public:
  virtual ~IMachineCredential() = default;

  /// The host's method and the public half of its waiting key, else of its key.
  /// Raises "该机器不存在" for an unknown host.
  virtual vo::MachineCredentialVO GetCredential(std::uint64_t id) const = 0;

  /// Makes a fresh ed25519 key pair for the host and keeps its private half, sealed, as
  /// the waiting key (replacing one that waited before); the credential in use does not
  /// change. Returns the credential view with the new public half. Raises "该机器不存在"
  /// for an unknown host.
  virtual vo::MachineCredentialVO GenerateKeyPair(std::uint64_t id,
                                                  const model::LoginAccount* by) const = 0;

  /// Logs in to the host once: with the waiting key when there is one, which on success
  /// becomes the host's key (its password cleared); else with the credential in use.
  /// Raises "该机器无法连接" (the cause logged) when the login fails and changes
  /// nothing then; "该机器不存在" for an unknown host.
  virtual void TestCredential(std::uint64_t id, const model::LoginAccount* by) const = 0;
};

class machineCredentialApp final : public IMachineCredential {
 public:
  explicit constexpr machineCredentialApp(const repository::Machine& repo) : machineRepo(repo) {}

  vo::MachineCredentialVO GetCredential(std::uint64_t id) const override;
  vo::MachineCredentialVO GenerateKeyPair(std::uint64_t id,
                                          const model::LoginAccount* by) const override;
  void TestCredential(std::uint64_t id, const model::LoginAccount* by) const override;

 private:
  const repository::Machine& machineRepo;
};

/// The one instance, over persistence::MachineDao.
extern const machineCredentialApp MachineCredential;

}  // namespace application
