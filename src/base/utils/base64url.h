#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils {

/// The URL-safe base64 alphabet without padding, as tokens carry it.
std::string Base64UrlEncode(std::string_view bin);

/// Strict decoding: only the alphabet, no padding, no length of the form 4n+1 and no
/// stray bits in the last character. Not constant time: for public data only.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace utils
