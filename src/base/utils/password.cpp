/*
 * Checks a typed password against a stored value whose prefix picks the path: values starting with
 * the hash prefix go to libsodium's verifier, others to a plain compare. Hash makes the salted
 * form, and VerifyDummy runs the same verifier on a hash made once per process. The public
 * functions that call libsodium initialise it first, so the private helpers rely on that.
 */
#include "base/utils/password.h"

#include <sodium.h>

#include <stdexcept>

namespace utils::password {
namespace {

constexpr std::string_view kHashPrefix = "$argon2";

void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// Equal lengths: sodium_memcmp's constant-time compare. Unequal ones fail, after the
// same amount of work on the stored value alone, so the answer leaks only the length.
bool EqualPlain(std::string_view stored, std::string_view plain) {
  if (stored.size() != plain.size()) {
    if (!stored.empty()) {
      // The volatile result keeps the compiler from dropping a compare whose answer is unused.
      [[maybe_unused]] volatile int spent =
          sodium_memcmp(stored.data(), stored.data(), stored.size());
    }
    return false;
  }
  if (stored.empty()) return true;
  return sodium_memcmp(stored.data(), plain.data(), stored.size()) == 0;
}

bool VerifyHash(std::string_view stored, std::string_view plain) {
  // crypto_pwhash_str_verify wants a NUL-terminated string of bounded size.
  if (stored.size() >= crypto_pwhash_STRBYTES) return false;
  // The zero fill supplies the terminating NUL, and the size check above leaves room for at least
  // one.
  char buf[crypto_pwhash_STRBYTES] = {};
  stored.copy(buf, stored.size());
  return crypto_pwhash_str_verify(buf, plain.data(), plain.size()) == 0;
}

// Made on the first call, which therefore also pays for one hashing. If that fails, the empty text
// is kept for good and VerifyDummy returns at once.
const std::string& DummyHash() {
  static const std::string dummy = [] {
    auto h = Hash("dummy password, never stored");
    return h ? h.Value() : std::string();
  }();
  return dummy;
}

}  // namespace

bool IsHash(std::string_view stored) {
  return stored.starts_with(kHashPrefix);
}

Result<std::string> Hash(std::string_view plain) {
  EnsureSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, plain.data(), plain.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Error{"password hash failed: out of memory"};
  }
  return std::string(out);
}

bool Verify(std::string_view stored, std::string_view plain) {
  EnsureSodium();
  if (IsHash(stored)) return VerifyHash(stored, plain);
  return EqualPlain(stored, plain);
}

void VerifyDummy(std::string_view plain) {
  EnsureSodium();
  const std::string& dummy = DummyHash();
  if (!dummy.empty()) (void)VerifyHash(dummy, plain);
}

}  // namespace utils::password
