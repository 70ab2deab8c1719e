/*
 * Runs a table of cases through ginx::ClientIp, which gets the peer with its port, the
 * forwarded-for values and the trusted proxies. The expected walk starts at the peer and goes
 * through the joined list from right to left for as long as the hop just reached is trusted. It
 * ends at the first untrusted address, or at the last trusted hop when the list runs out or the
 * next entry is not an address.
 */
#include "base/ginx/client_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ClientIp, PeerOrForwardedFor) {
  const std::vector<std::string> loopback{"127.0.0.1"};
  const std::vector<std::string> chain{"127.0.0.1", "10.0.0.2"};
  const struct {
    const char* name;
    std::string remote;
    std::vector<std::string> forwardedFor;
    // Compared as addresses, not as text: 0:0:0:0:0:0:0:1 has to match the peer [::1].
    std::vector<std::string> trusted;
    std::string want;
  } cases[] = {
      {"no proxies: the peer without its port", "192.0.2.1:4321", {}, {}, "192.0.2.1"},
      {"untrusted peer: its header is ignored",
       "192.0.2.1:4321",
       {"198.51.100.9"},
       loopback,
       "192.0.2.1"},
      {"trusted peer without a header", "127.0.0.1:4321", {}, loopback, "127.0.0.1"},
      {"trusted peer names the client",
       "127.0.0.1:4321",
       {"198.51.100.9"},
       loopback,
       "198.51.100.9"},
      {"a client's own entries are to the left",
       "127.0.0.1:1",
       {"6.6.6.6, 198.51.100.9"},
       loopback,
       "198.51.100.9"},
      {"trusted hops are skipped from the right",
       "127.0.0.1:1",
       {"6.6.6.6, 198.51.100.9,10.0.0.2"},
       chain,
       "198.51.100.9"},
      {"several headers read as one list",
       "127.0.0.1:1",
       {"6.6.6.6", "198.51.100.9"},
       loopback,
       "198.51.100.9"},
      {"only trusted hops: the farthest", "127.0.0.1:1", {"10.0.0.2"}, chain, "10.0.0.2"},
      {"no address: stop at the last trusted hop",
       "127.0.0.1:1",
       {"198.51.100.9, junk"},
       loopback,
       "127.0.0.1"},
      {"no address further in: the trusted hop before it",
       "127.0.0.1:1",
       {"6.6.6.6, junk, 10.0.0.2"},
       chain,
       "10.0.0.2"},
      {"empty entry", "127.0.0.1:1", {""}, loopback, "127.0.0.1"},
      {"ports and brackets dropped",
       "127.0.0.1:1",
       {"198.51.100.9:8080"},
       loopback,
       "198.51.100.9"},
      {"bracketed IPv6 with port", "127.0.0.1:1", {"[2001:DB8::1]:443"}, loopback, "2001:db8::1"},
      {"IPv4-mapped entry", "127.0.0.1:1", {"::ffff:198.51.100.9"}, loopback, "198.51.100.9"},
      {"IPv6 peer trusted", "[::1]:4321", {"\t198.51.100.9 "}, {"::1"}, "198.51.100.9"},
      {"IPv6 peer, proxy listed in another form",
       "[::1]:4321",
       {"198.51.100.9"},
       {"0:0:0:0:0:0:0:1"},
       "198.51.100.9"},
      {"IPv6 peer untrusted", "[2001:db8::5]:1", {"198.51.100.9"}, loopback, "2001:db8::5"},
      {"no peer", "", {"198.51.100.9"}, loopback, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ginx::ClientIp(c.remote, c.forwardedFor, c.trusted), c.want) << c.name;
  }
}

}  // namespace
