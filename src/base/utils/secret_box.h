#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/utils/error.h"

namespace utils {

/// At-rest encryption of the secrets the service keeps in its tables (host and
/// database passwords).
///
/// Stored form of a secret: "enc:v1:" + the key's fingerprint (8 hex digits of the
/// BLAKE2b hash of the key) + ":" + base64url (no padding) of the 24-byte nonce followed
/// by the XChaCha20-Poly1305 ciphertext; the prefix and fingerprint are authenticated
/// too. A stored value without the prefix is a secret written before encryption and
/// reads as itself; the empty secret is stored empty.
///
/// The key is 32 random bytes kept as 64 hex digits in the file "secret.key" of the
/// data directory (`server.data-dir`). Both are made on first use: the directory with
/// mode 0700, the file with mode 0600. Losing the file makes every stored secret
/// unreadable; back it up with the database. Instances are immutable and safe to share
/// between threads; the key lives in guarded memory that is wiped on destruction.
class SecretBox {
 public:
  static constexpr std::string_view kPrefix = "enc:v1:";
  static constexpr std::string_view kKeyFileName = "secret.key";
  static constexpr std::size_t kKeyBytes = 32;

  /// The box of the key file in dataDir, made (with the directory) when it is absent.
  /// Fails with the file system's reason, or when the file holds no 64-hex-digit key.
  static Result<std::shared_ptr<const SecretBox>> Load(const std::string& dataDir);

  /// The box of the key file at path, in the same format; the file is never made.
  /// Fails with a text naming the path when it is missing, not a regular file, open to
  /// group or others (any of the mode bits 077), or holds no 64-hex-digit key.
  static Result<std::shared_ptr<const SecretBox>> LoadFile(const std::string& path);

  /// Writes a new random key file at path (mode 0600, written whole before it appears).
  /// Fails when anything exists at path, or with the file system's reason.
  static Err CreateKeyFile(const std::string& path);

  /// A box over the given 32 key bytes (nothing is written anywhere).
  static Result<std::shared_ptr<const SecretBox>> FromKey(std::string_view key);

  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  /// Whether Load made the key file just now: values stored under an earlier key, if
  /// any, cannot be read with this one.
  bool Generated() const { return generated_; }
  /// The 8 hex digits that name the key in the values it encrypted.
  const std::string& Fingerprint() const { return fingerprint_; }
  /// The key file the box was loaded from (empty for FromKey).
  const std::string& KeyFile() const { return keyFile_; }

  /// The stored form of a secret; the empty secret stays empty.
  Result<std::string> Seal(std::string_view secret) const;

  /// The secret of a stored value: a value without the prefix as it is, an encrypted
  /// one decrypted. Fails with "encrypted with another key (...)" when the fingerprint
  /// is not this key's, and with a clear reason for a malformed or altered value; the
  /// texts never hold the secret.
  Result<std::string> Open(std::string_view stored) const;

  /// Whether a stored value carries the encrypted form's prefix.
  static bool IsSealed(std::string_view stored);

  /// The key's guarded memory (defined where it is used).
  struct Key;

 private:
  SecretBox(std::unique_ptr<Key> key, bool generated, std::string keyFile);

  std::unique_ptr<Key> key_;
  bool generated_ = false;
  std::string keyFile_;
  std::string fingerprint_;
};

/// The process's box, set once at startup before serving (null until then).
void SetDefaultSecretBox(std::shared_ptr<const SecretBox> box);
const std::shared_ptr<const SecretBox>& DefaultSecretBox();

/// A stored secret opened with box: a value stored before encryption reads as itself.
/// Fails with noKey when it is encrypted and box is null, and with "<unreadable>: <why>"
/// when it cannot be opened; the texts never hold the secret.
Result<std::string> OpenStoredSecret(std::string_view stored, const SecretBox* box,
                                     std::string_view noKey, std::string_view unreadable);

}  // namespace utils
