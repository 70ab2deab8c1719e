#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

/// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

/// One step of a UTF-8 scan.
struct Utf8Step {
  enum Kind {
    Char,  ///< len bytes are one well-formed character
    Bad,   ///< len bytes are a maximal ill-formed part (a stray byte, or a lead byte
           ///< with the continuation bytes that still fitted it)
    Cut,   ///< the text ends inside a sequence that could still be well-formed
  };
  Kind kind;
  std::size_t len;
};

/// The step at s[i] (i < s.size()).
Utf8Step Utf8Next(std::string_view s, std::size_t i);

/// The length in bytes of the well-formed UTF-8 sequence that starts at s[i] (1 for
/// ASCII), or 0 when the byte starts none: a stray continuation byte, an overlong form,
/// a surrogate, a code point beyond U+10FFFF or a sequence cut off by the end.
std::size_t Utf8Len(std::string_view s, std::size_t i);

/// Whether the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

/// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

/// The largest cut at or below max that splits no well-formed character (s.size() when
/// that is below max). Bytes that are no UTF-8 are cut where max says.
std::size_t Utf8Floor(std::string_view s, std::size_t max);

}  // namespace utils
