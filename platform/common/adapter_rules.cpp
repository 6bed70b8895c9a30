#include <atomic>
#include <cstring>

#include "platform/adapters.h"

namespace platform {

// The system's list: each implementation's own.
bool ListSystemAdapters(std::vector<Adapter>& out);

namespace {

std::atomic<AdapterSource> g_source{nullptr};

bool Contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

}  // namespace

void SetAdapterSourceForTesting(AdapterSource source) { g_source = source; }

bool ListAdapters(std::vector<Adapter>& out) {
  out.clear();
  AdapterSource source = g_source.load();
  bool ok = source != nullptr ? source(out) : ListSystemAdapters(out);
  if (!ok) out.clear();
  return ok;
}

bool IsTetheringAdapter(const Adapter& adapter) {
  if (adapter.friendly_name.empty() || adapter.description.empty()) return false;
  const std::string& d = adapter.description;
  return Contains(d, "RNDIS") || Contains(d, "Remote NDIS") ||
         (Contains(d, "USB") && Contains(d, "Ethernet")) || Contains(d, "Mobile");
}

bool IsTetheredPhoneAddress(const sockaddr* address, const std::vector<Adapter>& adapters) {
  if (address == nullptr || address->sa_family != AF_INET) return false;
  const auto* phone = reinterpret_cast<const sockaddr_in*>(address);
  for (const Adapter& a : adapters) {
    if (!IsTetheringAdapter(a)) continue;
    for (const sockaddr_storage& s : a.unicast) {
      if (s.ss_family != AF_INET) continue;
      const auto* mine = reinterpret_cast<const sockaddr_in*>(&s);
      // Always the first three bytes, whatever the adapter's prefix length.
      if (std::memcmp(&mine->sin_addr, &phone->sin_addr, 3) == 0) return true;
    }
  }
  return false;
}

bool IsTetheredPhoneAddress(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return false;
  std::vector<Adapter> adapters;
  if (!ListAdapters(adapters)) return false;
  return IsTetheredPhoneAddress(address, adapters);
}

}  // namespace platform
