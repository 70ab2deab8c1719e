/*
 * Text helpers for URLs and header values: decoding and checking percent escapes, splitting a
 * query into pairs, and searching a comma-separated header. ParseQuery builds on PercentDecode,
 * and HeaderHasToken on EqualsNoCase; no state is kept between calls.
 */
#include "base/web/url.h"

#include <boost/beast/core/string.hpp>

namespace web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Needs two characters after the '%', so "%4" at the end is copied as it stands. "%41" gives 4
    // * 16 + 1 = 65, 'A'.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

bool ValidPercentEncoding(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (item.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives the value "b=c", and "a" alone an empty value.
    auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // Decoding comes after the split, so an escaped separator stays in its value: "a=1%262" gives
    // "a" and "1&2".
    out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

bool HeaderHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Whole elements are compared: "keep-alive, Upgrade" holds "upgrade", "upgrades" does not.
    if (EqualsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace web
