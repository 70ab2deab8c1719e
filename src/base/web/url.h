#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

/// Decodes %XX escapes; with plusIsSpace '+' becomes ' ' (form encoding). An invalid
/// escape is kept as it is.
std::string PercentDecode(std::string_view s, bool plusIsSpace);

/// False when s holds a '%' not followed by two hex digits.
bool ValidPercentEncoding(std::string_view s);

/// Parses an application/x-www-form-urlencoded text; pairs keep their order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

/// True when the comma-separated header value holds token (ASCII case ignored).
bool HeaderHasToken(std::string_view list, std::string_view token);

/// True when both are equal ignoring ASCII case.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace web
