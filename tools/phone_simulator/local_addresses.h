#pragma once
// The addresses the simulated phone uses: where it listens and where its announcements come from.

#include <netinet/in.h>

#include <string>

namespace sim {

struct LocalAddresses {
  unsigned index = 0;  // interface index, 0 = none (no announcements)
  bool has_v4 = false;
  in_addr v4{};
  bool has_v6 = false;
  in6_addr v6{};
  unsigned v6_scope = 0;  // set for a link-local address
};

// Takes the first IPv4 and the first IPv6 address of `iface` (a non-link-local IPv6 address is
// preferred); `bind4`/`bind6` replace them when not empty. Without an interface the loopback
// addresses are used. False with a message when an address is malformed or nothing is left.
bool ResolveLocalAddresses(const std::string& iface, const std::string& bind4,
                           const std::string& bind6, LocalAddresses* out, std::string* error);

std::string AddressText(const in_addr& a);
std::string AddressText(const in6_addr& a);

}  // namespace sim
