#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

/// The length in bytes of the well-formed UTF-8 sequence that starts at s[i] (1 for
/// ASCII), or 0 when the byte starts none: a stray continuation byte, an overlong form,
/// a surrogate, a code point beyond U+10FFFF or a sequence cut off by the end.
std::size_t Utf8Len(std::string_view s, std::size_t i);

}  // namespace utils
