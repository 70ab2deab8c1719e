/*
 * Works out which address a request came from. Addresses from the socket, the headers and the
 * configuration are all brought to one canonical text form, so plain string comparison can decide
 * whether a hop is trusted. The request overload gathers the header values and the configured
 * proxies, and the other overload walks that chain from the nearest hop outwards.
 */
#include "base/ginx/client_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <optional>

#include "base/global/global.h"
#include "base/utils/json_bind.h"
#include "base/utils/str_utils.h"

namespace ginx {
namespace {

// The address alone, canonical; nullopt when the text is none. A port after an IPv4
// address or a bracketed IPv6 one is dropped, since proxies differ in adding one.
std::optional<std::string> Canonical(std::string_view text) {
  std::string host(text);
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host.resize(host.find(':'));
  }
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return inet_ntop(AF_INET, v6.s6_addr + 12, out, sizeof out);
  return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

bool Trusted(const std::string& ip, const std::vector<std::string>& trustedProxies) {
  return std::any_of(trustedProxies.begin(), trustedProxies.end(),
                     [&](const std::string& t) { return Canonical(t) == ip; });
}

// Every entry of every value, left to right.
std::vector<std::string> Entries(const std::vector<std::string>& forwardedFor) {
  std::vector<std::string> out;
  for (const std::string& value : forwardedFor) {
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      std::string entry = utils::StrTrim(rest.substr(0, comma));
      // Tabs are optional white space in a header too.
      entry.erase(0, entry.find_first_not_of('\t'));
      // For an entry with nothing left, npos + 1 wraps to 0 and the erase is harmless.
      entry.erase(entry.find_last_not_of('\t') + 1);
      out.push_back(std::move(entry));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

std::string ClientIp(std::string_view remoteAddress, const std::vector<std::string>& forwardedFor,
                     const std::vector<std::string>& trustedProxies) {
  auto peer = Canonical(remoteAddress);
  if (!peer) return std::string(remoteAddress);
  if (!Trusted(*peer, trustedProxies)) return *peer;
  std::string client = *peer;
  const std::vector<std::string> entries = Entries(forwardedFor);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto hop = Canonical(*it);
    if (!hop) break;
    client = std::move(*hop);
    if (!Trusted(client, trustedProxies)) break;
  }
  return client;
}

std::string ClientIp(const web::Context& g) {
  std::vector<std::string> forwardedFor;
  for (const auto& [name, value] : g.RequestHeaders()) {
    if (boost::beast::iequals(name, "X-Forwarded-For")) forwardedFor.push_back(value);
  }
  static const std::vector<std::string> none;
  const config::Server* server =
      global::Config && global::Config->Server ? global::Config->Server.get() : nullptr;
  return ClientIp(g.RemoteAddress(), forwardedFor, server ? server->TrustedProxies : none);
}

}  // namespace ginx
