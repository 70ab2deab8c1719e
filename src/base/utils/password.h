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

/// Work factors of a new hash: 4 passes over 9 MiB, about 20 ms per hash or
/// verification. Of the equally strong argon2id settings (19 MiB x 2 ... 7 MiB x 5) the
/// smaller memory ones serve concurrent logins best, since every verification maps and
/// faults in its memory afresh; 9 MiB keeps most of the memory hardness. Hashes made
/// with other settings keep verifying: the settings are part of the stored text.
inline constexpr std::uint64_t kOpsLimit = 4;
inline constexpr std::size_t kMemLimit = 9u << 20;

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
