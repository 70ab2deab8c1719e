#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/utils/error.h"
#include "devops/infrastructure/machine/ssh_loop.h"

namespace machine {

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
/// The one owner of an ssh_key.
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

/// Longest private key text taken (an RSA key of 16384 bits is about 12.5 KiB).
inline constexpr std::size_t kMaxPrivateKeyBytes = 16384;

/// The text of the failure when an encrypted key is not opened by the passphrase given.
inline constexpr std::string_view kWrongPassphrase = "wrong passphrase";

/// Reads an OpenSSH or PEM private key of type ed25519, ECDSA or RSA, opened with
/// passphrase when it is encrypted (an empty passphrase opens nothing). Never prompts.
/// Fails with Kind Invalid and libssh's reason when the text is not a private key of an
/// accepted type, and with kWrongPassphrase (Kind Failed) when the key is encrypted and
/// the passphrase does not open it. No text holds the key or the passphrase.
utils::Result<KeyPtr> ParsePrivateKey(std::string_view text, std::string_view passphrase);

/// A fresh ed25519 key pair as unencrypted OpenSSH private key text.
utils::Result<std::string> GenerateEd25519();

/// The public half of a key.
struct PublicKey {
  std::string Type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
  std::string Line;  // as authorized_keys takes it: type, base64, comment "devops"
};
utils::Result<PublicKey> PublicHalf(const ssh_key key);

/// Logs a connected session in: with ep's private key when it has one, else with its
/// password. The error names the account and the method, never the secret.
utils::Err Authenticate(ssh_session session, const Endpoint& ep);

}  // namespace machine
