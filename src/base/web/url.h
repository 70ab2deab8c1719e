#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

/// Decodes %XX escapes; with plusIsSpace '+' becomes ' ' (form encoding). An invalid
/// escape is kept as it is.
std::string PercentDecode(std::string_view s, bool plusIsSpace);

/// Parses an application/x-www-form-urlencoded text; pairs keep their order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

/// True when both are equal ignoring ASCII case.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace web
