// Token verification: any text is accepted or refused without fault; texts signed with
// the key reach the claim checks, and only HS256 with an expiry passes them; a token
// made here names its account again.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <string>

#include "base/ctx/token.h"
#include "check.h"

namespace {

// The key InitTokens receives and both MAC helpers sign with; if they differed, case 1 would stop
// at the signature and never reach the claims.
constexpr std::string_view kKey = "fuzzing-key-of-thirty-two-bytes!";

// URL-safe Base64 without padding, whose alphabet has no '.', so the dots of a token stay
// separators.
std::string B64(std::string_view s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                    s.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts a closing NUL, which must not stay in the token: one byte needs 3
  // places and yields 2 characters.
  out.resize(out.find('\0'));
  return out;
}

std::string Mac256(std::string_view input) {
  unsigned char m[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(kKey.data()),
                              kKey.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(input.data()),
                                input.size());
  crypto_auth_hmacsha256_final(&st, m);
  return B64(std::string_view(reinterpret_cast<char*>(m), sizeof m));
}

// Differs from Mac256 in the hash alone and signs with the same key, so a refusal cannot come from
// a wrong key. Its 64 bytes encode to 86 characters, against 43 for SHA-256.
std::string Mac512(std::string_view input) {
  unsigned char m[crypto_auth_hmacsha512_BYTES];
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, reinterpret_cast<const unsigned char*>(kKey.data()),
                              kKey.size());
  crypto_auth_hmacsha512_update(&st, reinterpret_cast<const unsigned char*>(input.data()),
                                input.size());
  crypto_auth_hmacsha512_final(&st, m);
  return B64(std::string_view(reinterpret_cast<char*>(m), sizeof m));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // sodium_init returns 1 when it has run before, so only a negative result is a failure.
  if (sodium_init() < 0 || ctx::InitTokens(std::string(kKey))) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      const std::string text = in.ConsumeRemainingBytesAsString();
      auto r = ctx::ParseToken(text);
      if (!r) fuzz::Check(!r.Failure().Text.empty(), "a refusal says why");
      break;
    }
    case 1: {
      // Header and claims of the fuzzer's choice, correctly signed.
      const std::string header = in.ConsumeRandomLengthString(128);
      const std::string claims = in.ConsumeRemainingBytesAsString();
      const std::string input = B64(header) + "." + B64(claims);
      auto r = ctx::ParseToken(input + "." + Mac256(input));
      if (!r) fuzz::Check(!r.Failure().Text.empty(), "a refusal says why");
      if (r) {
        // Both checks look for the text anywhere in the header or claims as given, not for a
        // parsed field.
        fuzz::Check(header.find("HS256") != std::string::npos, "an accepted token is HS256");
        fuzz::Check(claims.find("exp") != std::string::npos, "an accepted token expires");
      }
      break;
    }
    case 2: {
      // Whatever its header says, an HMAC-SHA512 signature never verifies.
      const std::string header = in.ConsumeRandomLengthString(128);
      const std::string claims = in.ConsumeRemainingBytesAsString();
      const std::string input = B64(header) + "." + B64(claims);
      fuzz::Check(!ctx::ParseToken(input + "." + Mac512(input)).Ok(), "HS512 is refused");
      break;
    }
    default: {
      // The id spans all 64 bits, so values above 2^53, which a double cannot all hold exactly,
      // must also come back unchanged.
      const auto id = in.ConsumeIntegral<std::uint64_t>();
      const std::string username = in.ConsumeRemainingBytesAsString();
      const std::string token = ctx::CreateToken(id, username);
      auto r = ctx::ParseToken(token);
      fuzz::Check(r.Ok(), "a fresh token verifies");
      fuzz::Check(r.Value().Id == id, "a token names its account's id");
      // A name that is not valid UTF-8 is left uncompared; its token must still verify and carry
      // the id.
      if (fuzz::ValidUtf8(username)) {
        fuzz::Check(r.Value().Username == username, "a token names its account");
      }
      // One changed character of the signature is refused.
      std::string forged = token;
      // The first character is changed, not the last: 43 characters carry 258 bits for a MAC of
      // 256, so two bits of the last one encode nothing, while all six of the first count.
      char& first = forged[forged.rfind('.') + 1];
      first = first == 'A' ? 'B' : 'A';
      fuzz::Check(!ctx::ParseToken(forged).Ok(), "a forged signature is refused");
    }
  }
  return 0;
}
