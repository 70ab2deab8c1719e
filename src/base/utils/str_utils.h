#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/utils/error.h"

namespace utils {

// Positions and lengths below count characters: code points of the UTF-8 text, where a
// byte that does not start a valid sequence counts as one character of its own.

/// The length of a text in characters.
std::int64_t StrLen(std::string_view text);

/// The text without the spaces (U+0020 only) at its start and end.
std::string StrTrim(std::string_view text);

/// The characters from begin up to, not including, end. A begin below 0 becomes 0, a
/// begin or end beyond the length becomes the length; an end below 0 or below begin
/// fails. The bytes of the text are kept as they are, invalid ones included.
Result<std::string> SubString(std::string_view text, std::int64_t begin, std::int64_t end);

/// The character position of the first occurrence of part in text (compared as bytes);
/// -1 when it does not occur, 0 when part is empty.
std::int64_t UnicodeIndex(std::string_view text, std::string_view part);

/// Lays a template of literal text with {name} placeholders over a text and stores the
/// value found at each placeholder, spaces trimmed, under its name. Fails when the
/// template has no placeholder or a literal of the template is not found where its
/// value ends; values stored before the failure stay in the map.
Err ReverStrTemplate(std::string_view tmpl, std::string_view text,
                     std::map<std::string, std::string>& result);

/// The text with every occurrence of secret replaced by "***" (as it is when secret is
/// empty), so a failure reason can be logged without it.
std::string Redacted(std::string text, std::string_view secret);

}  // namespace utils
