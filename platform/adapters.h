#pragma once
// The computer's network adapters as the engine needs them: type, state, unicast addresses and
// a description text from which USB tethering can be recognised.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace platform {

// Interface types, numbered as the IANA ifType values the engine's rules are written against.
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypeSoftwareLoopback = 24;
constexpr uint32_t kIfTypeTunnel = 131;

struct Adapter {
  std::string friendly_name;  // the interface name
  std::string description;    // built from the driver behind the interface
  uint32_t if_type = kIfTypeEthernet;
  bool up = false;
  uint32_t ipv6_index = 0;
  std::vector<sockaddr_storage> unicast;  // AF_INET and AF_INET6 entries, in system order
};

// Fills `out` with the current adapters; false (and `out` empty) when the list is unavailable.
bool ListAdapters(std::vector<Adapter>& out);

// An adapter a phone shares its connection through: friendly name present and a description
// containing "RNDIS", "Remote NDIS", both "USB" and "Ethernet", or "Mobile" (case-sensitive).
bool IsTetheringAdapter(const Adapter& adapter);

// True when `address` is IPv4 and shares its first three bytes with an IPv4 unicast address of
// a tethering adapter. Always false for IPv6 and when the adapter list is unavailable.
bool IsTetheredPhoneAddress(const sockaddr* address);
// The same rule over a given adapter list.
bool IsTetheredPhoneAddress(const sockaddr* address, const std::vector<Adapter>& adapters);

// Test seam: replaces the system's adapter list for ListAdapters (null restores it).
using AdapterSource = bool (*)(std::vector<Adapter>& out);
void SetAdapterSourceForTesting(AdapterSource source);

}  // namespace platform
