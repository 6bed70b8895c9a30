/*
 * Checks a received datagram against the announcement layout, then copies its id, kind and name
 * out and hands them to the listener. The field reader does no length check itself, so its callers
 * must supply a full announcement.
 */
#include "engine/discovery/announcement.h"

#include <cstring>

#include "engine/base/message_protocol.h"
#include "engine/base/phone_id.h"
#include "engine/discovery/network_phone_listener.h"
#include "platform/socket.h"

AnnouncementFields ReadAnnouncementFields(const uint8_t* announcement) {
  AnnouncementFields f;
  f.id = PhoneId::FromBytes(announcement + msg::kAnnouncementIdOffset);
  f.kind = msg::ReadU16(announcement + msg::kAnnouncementKindOffset);
  const uint8_t* field = announcement + msg::kAnnouncementNameOffset;
  const void* end = std::memchr(field, 0, msg::kNameFieldLength);
  // A field "abc" plus zero gives n = 3; with no zero n is 256 and the terminator lands in the
  // extra last element.
  size_t n = end != nullptr ? static_cast<const uint8_t*>(end) - field : msg::kNameFieldLength;
  std::memcpy(f.name, field, n);
  f.name[n] = '\0';
  return f;
}

bool ReportAnnouncement(const uint8_t* datagram, size_t length, const sockaddr* sender,
                        NetworkPhoneListener* listener) {
  // The size is tested first because the header and field reads below rely on it.
  if (datagram == nullptr || length < msg::kAnnouncementLength) return false;
  if (msg::HeaderLength(datagram) < msg::kAnnouncementLength) return false;
  if (msg::HeaderType(datagram) != msg::kAnnouncement) return false;

  const AnnouncementFields fields = ReadAnnouncementFields(datagram);
  if (listener != nullptr) {
    listener->OnNetworkPhoneFound(fields.id, fields.kind, fields.name, sender,
                                  htons(kAnnouncedStreamPort));
  }
  return true;
}
