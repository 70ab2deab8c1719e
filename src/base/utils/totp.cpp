/*
 * Derives short numeric codes from a shared key and checks submitted ones against the clock. Keys
 * travel as raw bytes between NewSecret, Code and Match; only OtpauthUri turns them into base32.
 * Match computes the codes of neighbouring steps and returns the step that matched. Nothing is
 * stored here, so refusing a reused code rests on the caller keeping that step and passing it back
 * as lastUsedStep.
 */
#include "base/utils/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <array>

namespace utils::totp {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Everything but the unreserved characters of RFC 3986, as %XX.
std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Pads the leftover bits with zeros on the right. The byte "f", 0x66, yields 01100 (M) in the
  // loop and leaves 110, which becomes 11000 (Y): "MY".
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

std::string NewSecret() {
  std::string key(kSecretBytes, '\0');
  randombytes_buf(key.data(), key.size());
  return key;
}

std::string Code(std::string_view key, std::uint64_t counter, int digits) {
  std::array<unsigned char, 8> message{};
  for (int i = 7; i >= 0; --i) {
    // Filled from the last byte back, since HOTP hashes the counter in big-endian order.
    message[static_cast<std::size_t>(i)] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       mac.data(), &macLen);
  // Dynamic truncation: four bytes at the offset the last nibble names.
  const unsigned offset = mac[macLen - 1] & 0x0f;
  // The offset is at most 15 and a SHA-1 MAC has 20 bytes, so offset + 3 stays inside. Masking the
  // top bit leaves a 31-bit number.
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(mac[offset + 3]);
  sodium_memzero(mac.data(), mac.size());
  std::uint32_t modulus = 1;
  // digits must not exceed 9: ten to the tenth overflows 32 bits.
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string out = std::to_string(binary % modulus);
  if (out.size() < static_cast<std::size_t>(digits)) {
    out.insert(0, static_cast<std::size_t>(digits) - out.size(), '0');
  }
  return out;
}

std::int64_t StepAt(std::int64_t unixSeconds) {
  return unixSeconds / kStepSeconds;
}

std::optional<std::int64_t> Match(std::string_view key, std::string_view code,
                                  std::int64_t unixSeconds, std::int64_t lastUsedStep) {
  // The length check also keeps the comparison below within both buffers.
  if (code.size() != static_cast<std::size_t>(kDigits) || !AllDigits(code)) return std::nullopt;
  const std::int64_t now = StepAt(unixSeconds);
  std::optional<std::int64_t> found;
  // Every candidate is computed and compared, so the time taken tells nothing.
  for (std::int64_t step = now - 1; step <= now + 1; ++step) {
    // Near time zero a negative step would be cast to a huge counter.
    if (step < 0) continue;
    const std::string expected = Code(key, static_cast<std::uint64_t>(step));
    const bool same = sodium_memcmp(expected.data(), code.data(), code.size()) == 0;
    // With now and lastUsedStep both 100, only step 101 can still match. If two steps share a
    // code, the earlier one is kept.
    if (same && step > lastUsedStep && !found) found = step;
  }
  return found;
}

std::string OtpauthUri(std::string_view issuer, std::string_view account, std::string_view key) {
  const std::string is = PercentEncode(issuer);
  return "otpauth://totp/" + is + ":" + PercentEncode(account) + "?secret=" + Base32Encode(key) +
         "&issuer=" + is + "&algorithm=SHA1&digits=" + std::to_string(kDigits) +
         "&period=" + std::to_string(kStepSeconds);
}

}  // namespace utils::totp
