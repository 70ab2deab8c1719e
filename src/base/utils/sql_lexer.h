#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace utils {

/// Where a MySQL or MariaDB server reads a backslash inside quotes as an escape. Its
/// sql_mode decides: NO_BACKSLASH_ESCAPES turns them off everywhere, ANSI_QUOTES makes
/// "..." a name, in which a backslash is an ordinary byte.
enum class SqlEscapes : std::uint8_t { AllQuotes, SingleQuotes, None };

/// The words of one statement that the server reads as code, in order: runs of ASCII
/// letters, digits, '_', '$' and bytes from 0x80 that begin with no digit. Skipped are
/// quoted strings ('...', "...", with doubled quotes and the escapes above), back-quoted
/// names, comments (-- and # to the end of the line, /* ... */) and numbers, which end
/// where the server ends them (1e5INTO is a number and a word). The contents of the
/// executable comments /*! ... */ and /*M! ... */ are code, their version digits
/// skipped. Unterminated quotes and comments run to the end of the text.
std::vector<std::string_view> SqlCodeWords(std::string_view sql, SqlEscapes escapes);

/// True when keyword (ASCII, any letter case) is one of the code words of sql under any
/// of the escape rules, so the answer holds whatever the server's sql_mode.
bool SqlHasKeyword(std::string_view sql, std::string_view keyword);

}  // namespace utils
