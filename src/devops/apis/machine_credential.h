#pragma once

#include "base/ctx/req_ctx.h"
#include "devops/application/machine_credential_app.h"

namespace apis {

/// The endpoints of a host's credential; none answers a secret.
struct MachineCredential {
  const application::IMachineCredential* CredentialApp = nullptr;

  /// GET /machines/:machineId/credential: method and public key.
  void Credential(ctx::ReqCtx& rc) const;

  /// POST /machines/:machineId/keypair: a fresh waiting key; answers its public half.
  void KeyPair(ctx::ReqCtx& rc) const;

  /// POST /machines/:machineId/credential/test: one login; answers null.
  void TestCredential(ctx::ReqCtx& rc) const;
};

}  // namespace apis
