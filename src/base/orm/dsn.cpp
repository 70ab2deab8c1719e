/*
 * Parses a connection string of the form user:password@tcp(host:port)/db?k=v into a Dsn. ParseDsn
 * cuts the text from left to right around fixed marks, gives the address to ParseAddress and each
 * parameter to ParseParam, and stops at the first error. Parts left out keep the defaults of Dsn;
 * parameters it does not know are collected, not refused.
 */
#include "base/orm/dsn.h"

#include <charconv>
#include <string_view>

#include "base/utils/parse.h"

namespace orm {
namespace {

utils::Error Invalid(std::string_view why) {
  return utils::Error{"invalid DSN: " + std::string(why)};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Values of the parameter list are URL-escaped ("loc=Asia%2FShanghai").
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be there: "%2F" passes and gives 2 * 16 + 15 = 47, a slash, while "%2" at
    // the end fails.
    if (i + 2 >= in.size()) return false;
    const int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

utils::Err ParseAddress(std::string_view addr, Dsn& out) {
  if (addr.empty()) return Invalid("missing host in tcp(...)");
  std::string_view host = addr, port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:3307" gives host
  // "::1" and port "3307".
  if (addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed '[' in the address");
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Invalid("unexpected text after ']' in the address");
      port = rest.substr(1);
      if (port.empty()) return Invalid("empty port in the address");
    }
  } else if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so an IPv6 address has to come in brackets.
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (port.empty()) return Invalid("empty port in the address");
  }
  if (host.empty()) return Invalid("missing host in tcp(...)");
  out.Host = std::string(host);
  if (!port.empty()) {
    // Text that is no number becomes 0 and is refused together with a real 0. Without a port Dsn
    // keeps 3306.
    const unsigned p = utils::ParseInt<unsigned>(port).value_or(0);
    if (p == 0 || p > 65535) return Invalid("bad port \"" + std::string(port) + "\"");
    out.Port = p;
  }
  return {};
}

utils::Err ParseParam(std::string_view pair, Dsn& out) {
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) {
    // Even a known name lands here when it has no '=': a bare "parseTime" does not switch it on.
    out.UnknownKeys.emplace_back(pair);
    return {};
  }
  const std::string_view key = pair.substr(0, eq);
  std::string value;
  // Only the value is unescaped; the key must match as written, capitals included. The value
  // starts after the first '=' and may hold more of them. When a key is repeated, the later value
  // wins.
  if (!Unescape(pair.substr(eq + 1), value)) {
    return Invalid("bad escape in the value of \"" + std::string(key) + "\"");
  }
  if (key == "charset") {
    // A list names fallbacks; the first is the one asked for.
    value = value.substr(0, value.find(','));
    // "utf8mb4,utf8" has become "utf8mb4" by now; a list that starts with a comma ends up here.
    if (value.empty()) return Invalid("empty charset");
    for (char c : value) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return Invalid("bad charset \"" + value + "\"");
    }
    out.Charset = value;
  } else if (key == "parseTime") {
    if (value == "true" || value == "1" || value == "True" || value == "TRUE") {
      out.ParseTime = true;
    } else if (value == "false" || value == "0" || value == "False" || value == "FALSE") {
      out.ParseTime = false;
    } else {
      return Invalid("parseTime must be true or false, not \"" + value + "\"");
    }
  } else if (key == "loc") {
    if (value != "Local" && value != "UTC") {
      return Invalid("loc must be Local or UTC, not \"" + value + "\"");
    }
    out.Loc = value;
  } else {
    out.UnknownKeys.emplace_back(key);
  }
  return {};
}

}  // namespace

utils::Result<Dsn> ParseDsn(const std::string& text) {
  const std::string_view s = text;
  // The password may hold '@' and ':'; the address starts at the last "@tcp(".
  const auto at = s.rfind("@tcp(");
  if (at == std::string_view::npos) return Invalid("expected user:password@tcp(host:port)/db");
  Dsn out;
  const std::string_view cred = s.substr(0, at);
  // The first colon ends the user name, so only the password may hold one: "app:p:w" gives user
  // "app" and password "p:w". Neither is unescaped.
  const auto colon = cred.find(':');
  out.User = std::string(cred.substr(0, colon));
  if (colon != std::string_view::npos) out.Password = std::string(cred.substr(colon + 1));
  if (out.User.empty()) return Invalid("missing user name");

  // 5 is the length of "@tcp(".
  const std::string_view rest = s.substr(at + 5);
  const auto close = rest.find(')');
  if (close == std::string_view::npos) return Invalid("missing ')' after the address");
  if (auto err = ParseAddress(rest.substr(0, close), out)) return *err;

  std::string_view tail = rest.substr(close + 1);
  // The slash is required even without a database: "/" alone leaves Database empty, and Connect
  // then selects none.
  if (tail.empty() || tail.front() != '/') return Invalid("missing '/' before the database name");
  tail.remove_prefix(1);
  const auto q = tail.find('?');
  out.Database = std::string(tail.substr(0, q));
  if (q == std::string_view::npos) return out;

  std::string_view params = tail.substr(q + 1);
  while (!params.empty()) {
    const auto amp = params.find('&');
    const std::string_view pair = params.substr(0, amp);
    // Skips the empty pairs that a doubled or leading '&' makes, as in "a=1&&b=2".
    if (!pair.empty()) {
      if (auto err = ParseParam(pair, out)) return *err;
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace orm
