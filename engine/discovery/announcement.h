#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

#include "engine/base/message_protocol.h"
#include "engine/base/phone_id.h"

class NetworkPhoneListener;

// The fields of a stored phone announcement (at least 280 bytes). A name without a zero byte
// is taken as all 256 bytes.
struct AnnouncementFields {
  PhoneId id;
  uint16_t kind = 0;
  char name[msg::kNameFieldLength + 1] = {};
};
AnnouncementFields ReadAnnouncementFields(const uint8_t* announcement);

// TCP port a phone found through its multicast announcement is reached on.
constexpr uint16_t kAnnouncedStreamPort = 4699;

// Checks one received datagram and, when it is a phone announcement, reports the phone to
// `listener` with the sender's address and the stream port. Returns whether it was reported.
//
//   byte 0      4          20      22   24                    280
//       [header][phone id ][kind  ][ -- ][name, NUL-terminated ]...
//
// An announcement is at least 280 bytes long, its header length field is at least 280 and its
// header type is 1. A name without a zero byte is taken as all 256 bytes.
bool ReportAnnouncement(const uint8_t* datagram, size_t length, const sockaddr* sender,
                        NetworkPhoneListener* listener);
