/*
 * Chooses at most one IPv4 and one IPv6 address, in three steps: loopback or the interface's own
 * addresses, then the explicit overrides, then a check that something was found. The interface
 * index is filled in only for a named interface, and the IPv6 scope is derived from it.
 */
#include "tools/phone_simulator/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

namespace sim {

// Tests the ten leading bits of fe80::/10: a second byte of 0xbf still matches, 0xc0 does not.
static bool IsLinkLocal(const in6_addr& a) {
  return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

bool ResolveLocalAddresses(const std::string& iface, const std::string& bind4,
                           const std::string& bind6, LocalAddresses* out, std::string* error) {
  *out = LocalAddresses{};
  if (iface.empty()) {
    out->has_v4 = true;
    out->v4.s_addr = htonl(INADDR_LOOPBACK);
    out->has_v6 = true;
    out->v6 = in6addr_loopback;
  } else {
    out->index = if_nametoindex(iface.c_str());
    if (out->index == 0) return *error = "no interface named " + iface, false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return *error = "cannot list interface addresses", false;
    bool v6_global = false;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || iface != a->ifa_name) continue;
      if (a->ifa_addr->sa_family == AF_INET && !out->has_v4) {
        out->has_v4 = true;
        out->v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
      } else if (a->ifa_addr->sa_family == AF_INET6 && !v6_global) {
        const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        // A link-local address only fills an empty place, while a later address of wider scope
        // replaces it and ends the search through v6_global.
        if (out->has_v6 && IsLinkLocal(v6)) continue;
        out->has_v6 = true;
        out->v6 = v6;
        v6_global = !IsLinkLocal(v6);
      }
    }
    freeifaddrs(list);
    if (out->has_v6 && IsLinkLocal(out->v6)) out->v6_scope = out->index;
  }
  if (!bind4.empty()) {
    if (inet_pton(AF_INET, bind4.c_str(), &out->v4) != 1)
      return *error = "bad --bind4 " + bind4, false;
    out->has_v4 = true;
  }
  if (!bind6.empty()) {
    if (inet_pton(AF_INET6, bind6.c_str(), &out->v6) != 1)
      return *error = "bad --bind6 " + bind6, false;
    out->has_v6 = true;
    // Overwrites the scope found for the interface's address, which need not fit the replacement.
    out->v6_scope = IsLinkLocal(out->v6) ? out->index : 0;
  }
  // Only a named interface can get here with neither address, since loopback sets both.
  if (!out->has_v4 && !out->has_v6) return *error = "interface " + iface + " has no address", false;
  return true;
}

std::string AddressText(const in_addr& a) {
  char b[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

std::string AddressText(const in6_addr& a) {
  char b[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &a, b, sizeof b);
  return b;
}

}  // namespace sim
