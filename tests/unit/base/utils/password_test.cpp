/*
 * Checks how passwords are hashed, recognised and verified. Hash gives a salted Argon2id string,
 * IsHash tells such a string from plain text by its start, and Verify accepts a stored value of
 * either kind. OtherSettingsHash calls libsodium directly to make hashes that Hash itself would
 * not give.
 */
#include "base/utils/password.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

using utils::password::Hash;
using utils::password::IsHash;
using utils::password::Verify;

TEST(Password, HashIsArgon2idAndSalted) {
  auto a = Hash("s3cret");
  auto b = Hash("s3cret");
  ASSERT_TRUE(a.Ok()) << a.Failure().Text;
  ASSERT_TRUE(b.Ok());
  // Pins the work settings: m counts KiB, so 9216 is 9 MiB, with four passes and one lane.
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=9216,t=4,p=1$")) << *a;
  EXPECT_NE(*a, *b);  // a fresh salt each time
  EXPECT_EQ(a->find("s3cret"), std::string::npos);
  EXPECT_TRUE(IsHash(*a));
}

// A hash made with other settings or the argon2i variant, as earlier versions may have.
std::string OtherSettingsHash(const char* plain, int alg, unsigned long long ops, std::size_t mem) {
  // STRBYTES includes the closing zero, so the buffer can be returned as a C string.
  char out[crypto_pwhash_STRBYTES];
  EXPECT_EQ(crypto_pwhash_str_alg(out, plain, std::strlen(plain), ops, mem, alg), 0);
  return out;
}

TEST(Password, VerifyTable) {
  const std::string hashed = Hash("s3cret").Value();
  // Verify must take the settings from the stored string, not from the current ones: here two
  // passes over 19 MiB. The argon2i hash below uses three, the fewest libsodium allows for that
  // variant.
  const std::string older = OtherSettingsHash("s3cret", crypto_pwhash_ALG_ARGON2ID13, 2, 19u << 20);
  const std::string argon2i = OtherSettingsHash("s3cret", crypto_pwhash_ALG_ARGON2I13, 3, 8u << 20);
  const std::string hashedUnicode = Hash("密码 ok").Value();
  struct Case {
    const char* name;
    std::string stored;
    std::string plain;
    bool ok;
  };
  // A stored value without the Argon2 prefix is compared as plain text. A cut hash still has the
  // prefix, so it counts as a hash and fails even against the same text.
  const Case cases[] = {
      {"hash, right password", hashed, "s3cret", true},
      {"hash, wrong password", hashed, "s3cres", false},
      {"hash, prefix of the password", hashed, "s3cre", false},
      {"hash, empty password", hashed, "", false},
      {"hash of a non-ASCII password", hashedUnicode, "密码 ok", true},
      {"hash with other settings", older, "s3cret", true},
      {"hash with other settings, wrong password", older, "s3creT", false},
      {"argon2i hash", argon2i, "s3cret", true},
      {"argon2i hash, wrong password", argon2i, "x", false},
      {"plain, equal", "admin123", "admin123", true},
      {"plain, same length differs", "admin123", "admin124", false},
      {"plain, differs in case", "Admin123", "admin123", false},
      {"plain, shorter given", "admin123", "admin12", false},
      {"plain, longer given", "admin123", "admin1234", false},
      {"plain, empty stored", "", "x", false},
      {"plain that looks like a hash but is cut", hashed.substr(0, 20), hashed.substr(0, 20),
       false},
      {"hash text given as the password", hashed, hashed, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verify(c.stored, c.plain), c.ok) << c.name;
  }
}

TEST(Password, IsHashOnlyForArgon2Prefix) {
  // The prefix is enough: "abc" and "def" are not checked as salt and hash.
  EXPECT_TRUE(IsHash("$argon2i$v=19$m=4096,t=3,p=1$abc$def"));
  EXPECT_FALSE(IsHash("argon2id$..."));
  EXPECT_FALSE(IsHash("$2y$10$bcryptlooking"));
  EXPECT_FALSE(IsHash(""));
}

// The work factors are chosen so a login costs tens of milliseconds, not seconds.
TEST(Password, VerifyCostIsModerate) {
  const std::string hashed = Hash("s3cret").Value();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Verify(hashed, "s3cret"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // The lower bound would catch a hash that costs next to nothing.
  EXPECT_GE(ms, 2);
  EXPECT_LT(ms, 1000);
}

}  // namespace
