/*
 * Converts between time_t and HTTP date text, in UTC both ways.
 */
#include "base/web/http_date.h"

#include <cstring>

namespace web {

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  std::string text(s);
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    // Cleared for each form, as a failed strptime may leave fields filled.
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    // The form must use up the whole text; trailing characters make it fail.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace web
