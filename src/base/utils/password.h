#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utils/error.h"

/// Account passwords: stored as argon2id hashes in libsodium's string form
/// ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"); a stored value that is not such a hash
/// is a password kept as typed by whoever wrote the row, and is compared as text.
namespace utils::password {

/// Work factors of a new hash: about tens of milliseconds per hash or verification.
inline constexpr std::uint64_t kOpsLimit = 2;
inline constexpr std::size_t kMemLimit = 19u << 20;

/// Whether a stored value is a hash (starts with "$argon2") rather than plain text.
bool IsHash(std::string_view stored);

/// A new salted argon2id hash of plain; fails only when the system cannot give the
/// memory the hash needs.
Result<std::string> Hash(std::string_view plain);

/// Whether plain is the password of the stored value: a hash is verified, anything
/// else is compared as text in constant time (unequal lengths fail without looking at
/// the content). A malformed hash fails.
bool Verify(std::string_view stored, std::string_view plain);

/// Spends what one verification of a hash costs and answers nothing: used where no
/// stored hash was met, so a missing account takes as long as a wrong password.
void VerifyDummy(std::string_view plain);

}  // namespace utils::password
