// Arbitrary DNS-SD answers into the handlers of both back ends and the phone-id parser: service
// and owner names, host targets, TXT data, resolve results with any ports and addresses.
// Input: one selector byte, then the fields, each as exactly-sized heap copies so that a read
// past any of them is caught.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/discovery/network_discovery.h"
#include "engine/discovery/network_phone_listener.h"
#include "platform/dns_sd.h"

namespace {

class CheckingListener : public NetworkPhoneListener {
 public:
  void OnNetworkPhoneFound(const PhoneId&, uint16_t kind, const char* name, const sockaddr* address,
                           uint16_t) override {
    if (kind != 7 || name == nullptr || name[0] != '\0') std::abort();
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) std::abort();
  }
};

// Splits the input at zero bytes into NUL-terminated heap strings of exactly their length.
std::vector<char*> Fields(const uint8_t* data, size_t size) {
  std::vector<char*> out;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0) continue;
    char* field = static_cast<char*>(std::malloc(i - start + 1));
    std::memcpy(field, data + start, i - start);
    field[i - start] = '\0';
    out.push_back(field);
    start = i + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Hermetic: address queries of the library back end fail to start instead of asking a daemon.
  platform::dnssd::SetLibraryNameForTesting("libzelvo-fuzz-no-dnssd.so");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static CheckingListener listener;
  static NetworkDiscovery discovery;
  discovery.set_listener_for_testing(&listener);
  discovery.set_running_for_testing(true);
  const uint8_t selector = data[0];
  std::vector<char*> fields = Fields(data + 1, size - 1);
  auto field = [&](size_t i) -> const char* { return i < fields.size() ? fields[i] : nullptr; };

  switch (selector % 5) {
    case 0: {  // system browse: owner names
      std::vector<const char*> names(fields.begin(), fields.end());
      NetworkDiscovery::OnSystemBrowse(selector >> 3, &discovery, names.data(), names.size());
      discovery.DrainPendingResolvesForTesting();
      break;
    }
    case 1: {  // system resolve: name, then 2 port bytes, 4 + 16 address bytes in the next field
      platform::DnsServiceInstance instance;
      instance.instance_name = field(0);
      const char* raw = field(1);
      const size_t n = raw != nullptr ? std::strlen(raw) : 0;
      if (n >= 2) std::memcpy(&instance.port, raw, 2);
      if (n >= 6) std::memcpy(instance.ip4, raw + 2, 4);
      if (n >= 22) std::memcpy(instance.ip6, raw + 6, 16);
      instance.has_ip4 = selector & 0x10;
      instance.has_ip6 = selector & 0x20;
      NetworkDiscovery::OnSystemResolve(selector >> 6, discovery.AddPendingResolveForTesting(),
                                        &instance);
      break;
    }
    case 2: {  // library browse reply
      NetworkDiscovery::OnBrowseReply(nullptr, 0, 0, selector >> 3, field(0), field(1), field(2),
                                      &discovery);
      break;
    }
    case 3: {  // library resolve reply: full name, host target, TXT data
      const char* txt = field(2);
      NetworkDiscovery::OnResolveReply(nullptr, 0, 0, selector >> 3, field(0), field(1), 0x5b12,
                                       static_cast<uint16_t>(txt != nullptr ? std::strlen(txt) : 0),
                                       reinterpret_cast<const unsigned char*>(txt), &discovery);
      break;
    }
    default: {  // library address reply with a socket address of any family and bytes
      sockaddr_storage address{};
      const size_t n = size - 1 < sizeof address ? size - 1 : sizeof address;
      std::memcpy(&address, data + 1, n);
      NetworkDiscovery::OnAddressReply(nullptr, 0, 0, 0, field(0), reinterpret_cast<sockaddr*>(&address),
                                       0, &discovery);
      if (field(0) != nullptr && std::strlen(field(0)) >= NetworkDiscovery::kIdDigits) {
        PhoneId::FromHexPrefix(field(0));
      }
      break;
    }
  }
  for (char* f : fields) std::free(f);
  return 0;
}
