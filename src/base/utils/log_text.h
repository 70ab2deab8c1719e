#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Making outside text safe to write into a log line.
namespace utils {

/// How many bytes of one logged parameter or path are kept.
inline constexpr std::size_t kLogValueCap = 4096;

/// The text with every control character escaped, so that it can neither start a new
/// line of the log nor reach a terminal as a control sequence: line feed, carriage
/// return and tab as \n, \r, \t; the other C0 controls, DEL and the C1 controls
/// (U+0080 to U+009F) as \u00XX; a byte that starts no well-formed UTF-8 sequence as
/// \xNN. Everything else, other languages' text included, is kept as it is.
std::string EscapeLogText(std::string_view text);

/// Appends EscapeLogText(text) to out.
void AppendEscapedLogText(std::string& out, std::string_view text);

/// The text when it has at most `cap` bytes; otherwise its first bytes up to `cap`, cut
/// before a character that would not fit whole, then "…(N bytes)" with N its full length.
std::string CapLogText(std::string_view text, std::size_t cap = kLogValueCap);

}  // namespace utils
