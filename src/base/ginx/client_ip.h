#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/web/context.h"

namespace ginx {

/// The client's IP address. It is the peer's (remoteAddress is "ip:port" or
/// "[ip6]:port") unless the peer is one of trustedProxies: then the X-Forwarded-For
/// values (in header order, each a comma-separated list) are read from the right, and
/// the first address that is not itself a trusted proxy is the client. An entry that
/// is no IP address stops the walk at the last trusted hop. Addresses come back in
/// canonical form (an IPv4-mapped IPv6 address as IPv4); empty without a peer.
std::string ClientIp(std::string_view remoteAddress, const std::vector<std::string>& forwardedFor,
                     const std::vector<std::string>& trustedProxies);

/// The same for a request, with the proxies of server.trusted-proxies.
std::string ClientIp(const web::Context& g);

}  // namespace ginx
