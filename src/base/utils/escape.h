#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// The pieces the text escapers (JSON strings, quoted texts, log lines) share.
namespace utils {

/// Appends prefix and the two lowercase hex digits of c: ("\\x", 0x7F) gives "\x7f".
void AppendHexByte(std::string& out, std::string_view prefix, unsigned char c);

/// The backslash escape of c ("\\n" for a line feed, "\\\"" for a quote) when c is one of
/// `chars`; empty otherwise. Each of `chars` is `"`, `\` or one of \a \b \f \n \r \t \v.
std::string_view BackslashEscape(unsigned char c, std::string_view chars);

/// Appends the sequence at s[i], whose first byte is not ASCII, as printable text: a
/// well-formed character as it is, a C1 control (U+0080 to U+009F) as \u00XX, a byte
/// that starts no well-formed character as \xNN. Returns the bytes it took.
std::size_t AppendPrintableUtf8(std::string& out, std::string_view s, std::size_t i);

}  // namespace utils
