/*
 * Defines the type numbers, sizes and byte layout of the messages exchanged with a phone, and
 * builds the ones the engine sends. Each builder returns a zeroed fixed-size array by value,
 * writes the header with that same size, then places its fields at 4-byte steps from offset 4.
 * Fields pass through the Read and Write helpers, which work byte by byte, so neither the
 * machine's byte order nor the buffer's alignment matters. The readers check no bounds: the caller
 * must already hold enough bytes.
 */
#pragma once
// Phone messages: a 4-byte little-endian header (bits 0-23 total length including the header,
// bits 24-31 the type) followed by little-endian fields.
//
//   byte:  0        1        2        3        4 ...
//         [ length, low 24 bits      ][ type ][ fields ... ]

#include <array>
#include <cstdint>
#include <cstring>

#include "engine/base/frame_tag.h"
#include "engine/base/video_format.h"

namespace msg {

// Phone to engine.
constexpr uint8_t kAnnouncement = 1;
constexpr uint8_t kStreamStop = 2;
constexpr uint8_t kPing = 3;
constexpr uint8_t kStreamActive = 5;
constexpr uint8_t kAudioData = 7;
constexpr uint8_t kVideoData = 8;
constexpr uint8_t kHello = 10;
constexpr uint8_t kValues19 = 19;
constexpr uint8_t kValues20 = 20;
constexpr uint8_t kValues21 = 21;
constexpr uint8_t kValues22 = 22;
constexpr uint8_t kChallenge = 23;
constexpr uint8_t kNameList = 24;
// Both directions.
constexpr uint8_t kButton = 16;
constexpr uint8_t kFocusDistance = 25;
// Engine to phone.
constexpr uint8_t kPingReply = 4;
constexpr uint8_t kFrameFeedback = 9;
constexpr uint8_t kFormatRequest = 11;
constexpr uint8_t kErrorReport = 12;
constexpr uint8_t kVersion = 17;
constexpr uint8_t kFocus = 18;
// Shares its number with kChallenge, so only the direction of travel tells the two apart.
constexpr uint8_t kChallengeResponse = 23;
constexpr uint8_t kInstanceInfo = 26;

// Tighter than the header itself, whose 24 length bits reach 16777215.
constexpr uint32_t kMaxMessageLength = 5000000;
// The sum of the layout below: 4 header bytes, 16 of id, 4 of kind and 256 of name make 280.
// Changing a field means changing this and the later offsets together.
constexpr uint32_t kAnnouncementLength = 280;
constexpr uint32_t kEngineVersionMajor = 12;
constexpr uint32_t kEngineVersionMinor = 17;

// Announcement layout.
constexpr size_t kAnnouncementIdOffset = 4;
constexpr size_t kAnnouncementKindOffset = 20;
constexpr size_t kAnnouncementNameOffset = 24;
constexpr size_t kNameFieldLength = 256;

inline uint32_t ReadU32(const uint8_t* p) {
  // Each byte is widened before its shift; otherwise a top byte of 0x80 or more would be shifted
  // into the sign bit of an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t ReadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline float ReadF32(const uint8_t* p) {
  uint32_t u = ReadU32(p);
  float f;
  // Copies the bit pattern. A cast would convert the number instead: 0x3F800000 must read as 1.0,
  // not as 1065353216.
  std::memcpy(&f, &u, sizeof f);
  return f;
}
inline void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void WriteF32(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  WriteU32(p, u);
}

// The type sits in the top byte of the same word and has to be masked off. Bytes 0C 00 00 11 read
// as 0x1100000C: length 12, type 17.
inline uint32_t HeaderLength(const uint8_t* message) { return ReadU32(message) & 0xFFFFFF; }
inline uint8_t HeaderType(const uint8_t* message) { return message[3]; }
inline void WriteHeader(uint8_t* message, uint32_t length, uint8_t type) {
  // The mask keeps an oversized length from spilling into the type byte, though its upper bits are
  // then lost. A length of 268 with type 12 is written as 0C 01 00 0C.
  WriteU32(message, (length & 0xFFFFFF) | static_cast<uint32_t>(type) << 24);
}

template <size_t N>
using Message = std::array<uint8_t, N>;

inline Message<4> PingReply() {
  Message<4> m{};
  WriteHeader(m.data(), 4, kPingReply);
  return m;
}

inline Message<12> Version() {
  Message<12> m{};
  WriteHeader(m.data(), 12, kVersion);
  WriteU32(&m[4], kEngineVersionMajor);
  WriteU32(&m[8], kEngineVersionMinor);
  return m;
}

// `text` is the zero-filled 256-byte field, NUL-terminated inside it.
inline Message<268> ErrorReport(const char (&text)[256]) {
  Message<268> m{};
  WriteHeader(m.data(), 268, kErrorReport);
  WriteU32(&m[4], kEngineVersionMajor);
  WriteU32(&m[8], kEngineVersionMinor);
  // Fills the rest of the message exactly, 12 + 256 = 268. The array reference in the signature
  // makes a buffer of another size a compile error.
  std::memcpy(&m[12], text, 256);
  return m;
}

inline Message<16> FrameFeedback(FrameTag tag, float decode_seconds, float present_seconds) {
  Message<16> m{};
  WriteHeader(m.data(), 16, kFrameFeedback);
  // Written as raw bits and not through a float, so the phone gets back the exact pattern it sent.
  WriteU32(&m[4], tag.bits);
  WriteF32(&m[8], decode_seconds);
  WriteF32(&m[12], present_seconds);
  return m;
}

// codec: 1 = H.264, 2 = HEVC.
inline Message<24> FormatRequest(uint32_t codec, const VideoFormat& f) {
  Message<24> m{};
  WriteHeader(m.data(), 24, kFormatRequest);
  WriteU32(&m[4], 1);
  WriteU32(&m[8], codec);
  WriteU32(&m[12], f.width);
  WriteU32(&m[16], f.height);
  WriteF32(&m[20], f.frame_rate);
  return m;
}

inline Message<12> Button(uint32_t code, uint32_t payload) {
  Message<12> m{};
  WriteHeader(m.data(), 12, kButton);
  WriteU32(&m[4], code);
  WriteU32(&m[8], payload);
  return m;
}

inline Message<16> Focus(float x, float y, uint32_t flag) {
  Message<16> m{};
  WriteHeader(m.data(), 16, kFocus);
  WriteF32(&m[4], x);
  WriteF32(&m[8], y);
  // Only the low byte is kept, whatever the caller passes: 0x101 is sent as 1, and the field's
  // other three bytes are zero.
  WriteU32(&m[12], flag & 0xFF);
  return m;
}

inline Message<16> ChallengeResponse(uint64_t response) {
  Message<16> m{};
  WriteHeader(m.data(), 16, kChallengeResponse);
  WriteU32(&m[4], 0);
  // Low half first, so the two words together form one little-endian 64-bit value:
  // 0x1122334455667788 goes out as 88 77 66 55 44 33 22 11 from offset 8.
  WriteU32(&m[8], static_cast<uint32_t>(response));
  WriteU32(&m[12], static_cast<uint32_t>(response >> 32));
  return m;
}

inline Message<12> FocusDistance(uint32_t mode, float distance) {
  Message<12> m{};
  WriteHeader(m.data(), 12, kFocusDistance);
  WriteU32(&m[4], mode);
  WriteF32(&m[8], distance);
  return m;
}

// The three arguments have the same type, so the compiler will not notice a swap: the order is
// count, index, in_use, both here and in the message.
inline Message<16> InstanceInfo(uint32_t count, uint32_t index, uint32_t in_use) {
  Message<16> m{};
  WriteHeader(m.data(), 16, kInstanceInfo);
  WriteU32(&m[4], count);
  WriteU32(&m[8], index);
  WriteU32(&m[12], in_use);
  return m;
}

}  // namespace msg

// 64-bit FNV-1a over the text up to its NUL, with each byte sign-extended before the XOR.
uint64_t PasscodeHash(const char* text);
