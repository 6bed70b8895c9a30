#include "engine/discovery/announcement.h"

#include <cstring>

#include "engine/base/message_protocol.h"
#include "engine/base/phone_id.h"
#include "engine/discovery/network_phone_listener.h"
#include "platform/socket.h"

bool ReportAnnouncement(const uint8_t* datagram, size_t length, const sockaddr* sender,
                        NetworkPhoneListener* listener) {
  if (datagram == nullptr || length < msg::kAnnouncementLength) return false;
  if (msg::HeaderLength(datagram) < msg::kAnnouncementLength) return false;
  if (msg::HeaderType(datagram) != msg::kAnnouncement) return false;

  const PhoneId id = PhoneId::FromBytes(datagram + msg::kAnnouncementIdOffset);
  const uint16_t kind = msg::ReadU16(datagram + msg::kAnnouncementKindOffset);
  char name[msg::kNameFieldLength + 1];
  const uint8_t* field = datagram + msg::kAnnouncementNameOffset;
  const void* end = std::memchr(field, 0, msg::kNameFieldLength);
  size_t n = end != nullptr ? static_cast<const uint8_t*>(end) - field : msg::kNameFieldLength;
  std::memcpy(name, field, n);
  name[n] = '\0';

  if (listener != nullptr) listener->OnNetworkPhoneFound(id, kind, name, sender, htons(kAnnouncedStreamPort));
  return true;
}
