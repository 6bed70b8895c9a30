// Arbitrary datagram bytes into the multicast announcement check, the way the discovery thread
// hands them over (at most one receive buffer), with the name stored as the registry stores it.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/core/phone_registry.h"
#include "engine/discovery/announcement.h"
#include "engine/discovery/multicast_socket.h"
#include "engine/discovery/network_phone_listener.h"

namespace {

class StoringListener : public NetworkPhoneListener {
 public:
  void OnNetworkPhoneFound(const PhoneId& id, uint16_t kind, const char* name, const sockaddr* address,
                           uint16_t port_be) override {
    if (std::strlen(name) > 256 || address->sa_family != AF_INET || port_be != htons(4699)) std::abort();
    record.id = id;
    record.kind = kind;
    record.SetName(name);
    if (record.name[255] != '\0') std::abort();
  }
  PhoneRecord record;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MulticastSocket::kReceiveBuffer) size = MulticastSocket::kReceiveBuffer;
  // A copy of exactly `size` bytes, so that any read past the datagram is caught.
  uint8_t* datagram = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  std::memcpy(datagram, data, size);
  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  StoringListener listener;
  ReportAnnouncement(datagram, size, reinterpret_cast<sockaddr*>(&sender), &listener);
  std::free(datagram);
  return 0;
}
