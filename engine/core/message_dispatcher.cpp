// Acts on one whole phone message arriving at a session, on the delivering transport's
// connection thread. Replies go back on that transport.
//
// The transport guarantees only the header; every field read here is first checked against
// the message size, min(header length, bytes delivered). A message too short for its fixed
// fields is dropped, and counts are cut to what the message holds.

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/base/diagnostic_log.h"
#include "engine/base/message_protocol.h"
#include "engine/core/phone_registry.h"
#include "engine/core/phone_session.h"
#include "engine/transport/stored_error.h"
#include "engine/transport/transport.h"

namespace {

constexpr size_t kHeaderLength = 4;
constexpr int32_t kNoRecord = -1;  // GetPhoneState's answer for an unknown phone

// Smallest size that holds each type's fixed fields.
//
//   announcement  [hdr][id 16][kind u16][-- 2][name 256]            280
//   AudioData     [hdr][u32][opus packet ...]                        8
//   VideoData     [hdr][frame tag][access unit ...]                  8
//   Hello         [hdr][-- 2][flags][--][count][count x VideoFormat] 12
//   Button        [hdr][a][b]                                        12
//   19 to 22      [hdr][4 x 32 bits]                                 20
//   Challenge     [hdr][u32][nonce lo][nonce hi]                     16
//   NameList      [hdr][count][value][count x name 256]              12
//   FocusDistance [hdr][u32][f32]                                    12
size_t FixedSize(uint8_t type) {
  switch (type) {
    case msg::kAnnouncement: return msg::kAnnouncementLength;
    case msg::kAudioData: return 8;
    case msg::kVideoData: return 8;
    case msg::kHello: return 12;
    case msg::kButton: return 12;
    case msg::kValues19:
    case msg::kValues20:
    case msg::kValues21:
    case msg::kValues22: return 20;
    case msg::kChallenge: return 16;
    case msg::kNameList: return 12;
    case msg::kFocusDistance: return 12;
    default: return kHeaderLength;
  }
}

// The name list reaches the host as one text; names that would not fit are left out whole.
constexpr size_t kNameListTextLength = 64 * msg::kNameFieldLength;
constexpr size_t kNameListNamesOffset = 12;

void CopyAnnouncedName(PhoneRecord& record, const uint8_t* message) {
  std::memcpy(record.name, message + msg::kAnnouncementNameOffset, sizeof record.name);
  record.name[sizeof record.name - 1] = '\0';
  record.kind = msg::ReadU16(message + msg::kAnnouncementKindOffset);
}

}  // namespace

void PhoneSession::OnMessage(Transport* transport, const uint8_t* message, size_t length) {
  if (transport == nullptr || message == nullptr || length < kHeaderLength) return;
  const size_t size = std::min<size_t>(msg::HeaderLength(message), length);
  const uint8_t type = msg::HeaderType(message);
  if (size < FixedSize(type)) return;  // also drops a length field below the header

  switch (type) {
    case msg::kAnnouncement: {
      const PhoneId announced = PhoneId::FromBytes(message + msg::kAnnouncementIdOffset);
      const PhoneId& own = transport->phone_id();
      {
        PhoneRegistry& registry = PhoneRegistry::Get();
        std::lock_guard<std::mutex> lock(registry.lock());
        for (auto& record : registry.records()) {
          if (record->id == announced) CopyAnnouncedName(*record, message);
          if (record->id == own) CopyAnnouncedName(*record, message);
        }
      }
      PhoneListChanged();
      break;
    }

    case msg::kStreamStop:
      SetPhoneState(transport, kPhoneIdle);
      StreamStopped();
      break;

    case msg::kPing:
      ForwardStoredError(transport);
      transport->Send(msg::PingReply());
      break;

    case msg::kStreamActive:
    case msg::kVideoData: {
      // A phone without a record (pruned while it streams) is reported once per connection.
      const int32_t state = PhoneRegistry::Get().GetPhoneState(transport->phone_id(), kNoRecord);
      const bool report = state == kNoRecord ? unrecorded_stream_.exchange(transport) != transport
                                             : state != kPhoneStreaming;
      if (report) SetPhoneState(transport, kPhoneStreaming);
      if (type == msg::kVideoData) {
        OnVideoData(message + 8, static_cast<uint32_t>(size - 8), FrameTag::FromBytes(message + 4));
      }
      break;
    }

    case msg::kAudioData: {
      // An empty packet would ask Opus to conceal a whole buffer's worth of loss.
      if (opus_decoder_ == nullptr || size == 8) break;
      const int samples = opus_decode(opus_decoder_, message + 8, static_cast<opus_int32>(size - 8),
                                      pcm_buffer_, kPcmSamples, 0);
      if (samples > 0) PushPcm(pcm_buffer_, 2 * static_cast<uint32_t>(samples));
      break;
    }

    case msg::kHello:
      greeted_transport_ = transport;
      transport->Send(msg::Version());
      ForwardStoredError(transport);
      OnHello(transport, message, size);
      break;

    case msg::kButton:
      OnButton(msg::ReadU32(message + 4), msg::ReadU32(message + 8));
      break;

    case msg::kValues19:
      OnValues19(msg::ReadU32(message + 4), msg::ReadU32(message + 8), msg::ReadU32(message + 12),
                 msg::ReadU32(message + 16));
      break;

    case msg::kValues20:
      OnValues20(msg::ReadF32(message + 4), msg::ReadF32(message + 8), msg::ReadF32(message + 12),
                 msg::ReadU32(message + 16));
      break;

    case msg::kValues21:
      OnValues21(msg::ReadF32(message + 4), msg::ReadF32(message + 8), msg::ReadF32(message + 12),
                 msg::ReadF32(message + 16));
      break;

    case msg::kValues22:
      OnValues22(msg::ReadU32(message + 4), msg::ReadU32(message + 8), msg::ReadU32(message + 12),
                 msg::ReadU32(message + 16));
      break;

    case msg::kChallenge: {
      SetPhoneState(transport, kPhonePasscodeRequired);
      const uint64_t hash = LookupPasscodeHash(transport->phone_id());
      if (hash == 0) break;
      const uint64_t nonce = static_cast<uint64_t>(msg::ReadU32(message + 8)) |
                             static_cast<uint64_t>(msg::ReadU32(message + 12)) << 32;
      transport->Send(msg::ChallengeResponse(hash ^ nonce));
      break;
    }

    case msg::kNameList: {
      const size_t present = (size - kNameListNamesOffset) / msg::kNameFieldLength;
      const size_t count = std::min<size_t>(msg::ReadU32(message + 4), present);
      char text[kNameListTextLength];
      size_t used = 0;
      for (size_t i = 0; i < count; ++i) {
        const char* name = reinterpret_cast<const char*>(message + kNameListNamesOffset +
                                                         i * msg::kNameFieldLength);
        const size_t name_length = strnlen(name, msg::kNameFieldLength - 1);
        const size_t separator = i == 0 ? 0 : 1;
        if (used + separator + name_length >= sizeof text) break;
        if (separator != 0) text[used++] = '/';
        std::memcpy(text + used, name, name_length);
        used += name_length;
      }
      text[used] = '\0';
      OnNameList(text, msg::ReadU32(message + 8));
      break;
    }

    case msg::kFocusDistance:
      OnFocusDistance(msg::ReadU32(message + 4), msg::ReadF32(message + 8));
      break;

    default:
      // 9, 13, 14 and unknown types carry nothing the engine acts on.
      break;
  }
}
