#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web {

/// "Sun, 06 Nov 1994 08:49:37 GMT" for t (UTC).
std::string HttpDate(std::time_t t);
/// Parses the three date forms HTTP allows; nullopt when none fits.
std::optional<std::time_t> ParseHttpDate(std::string_view s);

}  // namespace web
