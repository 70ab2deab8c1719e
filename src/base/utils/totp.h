#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Time-based one-time passwords (RFC 6238 over RFC 4226 HOTP, HMAC-SHA1), as
/// authenticator apps compute them.
namespace utils::totp {

inline constexpr int kDigits = 6;
inline constexpr std::int64_t kStepSeconds = 30;
/// Bytes of a new secret (160 bits, the HMAC-SHA1 block's recommended key size).
inline constexpr std::size_t kSecretBytes = 20;

/// RFC 4648 base32 without padding (the form otpauth URIs carry).
std::string Base32Encode(std::string_view bytes);

/// A new random secret of kSecretBytes bytes.
std::string NewSecret();

/// The HOTP value of key at counter, as `digits` decimal digits (leading zeros kept).
std::string Code(std::string_view key, std::uint64_t counter, int digits = kDigits);

/// The time step holding unixSeconds.
std::int64_t StepAt(std::int64_t unixSeconds);

/// The step (within one step of unixSeconds' own) whose code equals code and that lies
/// after lastUsedStep; none when there is no such step. A code of any other shape never
/// matches. Codes are compared in constant time.
std::optional<std::int64_t> Match(std::string_view key, std::string_view code,
                                  std::int64_t unixSeconds, std::int64_t lastUsedStep);

/// "otpauth://totp/Issuer:account?secret=...&issuer=Issuer&algorithm=SHA1&digits=6&period=30",
/// the label and issuer percent-encoded.
std::string OtpauthUri(std::string_view issuer, std::string_view account, std::string_view key);

}  // namespace utils::totp
