/*
 * Turns the linked list that GetAdaptersAddresses writes into one buffer into a vector of Adapter
 * values. Names are narrowed and IPv4 and IPv6 unicast addresses are copied, so no result points
 * into the buffer, which is freed on return. Adapters that are down are listed too, with up set to
 * false.
 */
#include "platform/adapters.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/win32/wide_text.h"

namespace platform {

bool ListSystemAdapters(std::vector<Adapter>& out) {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the size query and the call: try a few times.
  std::string storage;
  ULONG size = 16 * 1024;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && r == ERROR_BUFFER_OVERFLOW; ++attempt) {
    storage.assign(size, '\0');
    // On overflow the call stores the size it needs in size, so the next pass allocates that much.
    r = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()),
                             &size);
  }
  // Having no adapters counts as success and appends nothing.
  if (r == ERROR_NO_DATA) return true;
  if (r != NO_ERROR) return false;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data()); a; a = a->Next) {
    Adapter adapter;
    adapter.friendly_name = a->FriendlyName ? win32::Narrow(a->FriendlyName) : std::string();
    adapter.description = a->Description ? win32::Narrow(a->Description) : std::string();
    adapter.if_type = a->IfType;
    adapter.up = a->OperStatus == IfOperStatusUp;
    adapter.ipv6_index = a->Ipv6IfIndex;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const SOCKET_ADDRESS& address = u->Address;
      // The memcpy below relies on this bound, as copy holds no more than a sockaddr_storage.
      if (!address.lpSockaddr || address.iSockaddrLength <= 0 ||
          static_cast<size_t>(address.iSockaddrLength) > sizeof(sockaddr_storage))
        continue;
      if (address.lpSockaddr->sa_family != AF_INET && address.lpSockaddr->sa_family != AF_INET6) continue;
      sockaddr_storage copy{};
      std::memcpy(&copy, address.lpSockaddr, static_cast<size_t>(address.iSockaddrLength));
      adapter.unicast.push_back(copy);
    }
    out.push_back(std::move(adapter));
  }
  return true;
}

}  // namespace platform
