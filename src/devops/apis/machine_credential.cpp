/*
 * Passes the host id of the path to CredentialApp; the two calls that act on the host also log
 * that id and hand over the login account, and a bad id raises before either happens.
 */
#include "devops/apis/machine_credential.h"

#include "devops/apis/machine.h"

namespace apis {

void MachineCredential::Credential(ctx::ReqCtx& rc) const {
  rc.ResData = CredentialApp->GetCredential(GetMachineId(*rc.GinCtx));
}

void MachineCredential::KeyPair(ctx::ReqCtx& rc) const {
  const std::uint64_t id = GetMachineId(*rc.GinCtx);
  rc.ReqParam = id;
  rc.ResData = CredentialApp->GenerateKeyPair(id, rc.LoginAccount.get());
}

void MachineCredential::TestCredential(ctx::ReqCtx& rc) const {
  const std::uint64_t id = GetMachineId(*rc.GinCtx);
  rc.ReqParam = id;
  CredentialApp->TestCredential(id, rc.LoginAccount.get());
}

}  // namespace apis
