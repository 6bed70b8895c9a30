#pragma once
// The simulator's own codec for phone messages. Written apart from the engine's so that the two
// check each other: every message is a 4-byte little-endian header (bits 0-23 total length,
// bits 24-31 type) followed by little-endian fields.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using PhoneIdBytes = std::array<uint8_t, 16>;

constexpr size_t kMaxMessageBytes = 5000000;
constexpr size_t kAnnouncementBytes = 280;
constexpr size_t kNameBytes = 256;

// Types the phone sends.
enum PhoneType : uint8_t {
  kAnnouncement = 1,
  kStreamStop = 2,
  kPing = 3,
  kStreamActive = 5,
  kAudioData = 7,
  kVideoData = 8,
  kHello = 10,
  kPhoneButton = 16,
  kValues19 = 19,
  kValues20 = 20,
  kValues21 = 21,
  kValues22 = 22,
  kChallenge = 23,
  kNameList = 24,
  kPhoneFocusDistance = 25,
};

// Types the engine sends.
enum EngineType : uint8_t {
  kPingReply = 4,
  kFrameFeedback = 9,
  kFormatRequest = 11,
  kErrorReport = 12,
  kEngineButton = 16,
  kVersion = 17,
  kFocus = 18,
  kChallengeResponse = 23,
  kEngineFocusDistance = 25,
  kInstanceInfo = 26,
};

struct Format {
  uint32_t width = 0;
  uint32_t height = 0;
  float rate = 0;
};

void PutU16(uint8_t* p, uint16_t v);
void PutU32(uint8_t* p, uint32_t v);
void PutF32(uint8_t* p, float v);
uint32_t GetU32(const uint8_t* p);
float GetF32(const uint8_t* p);

// Writes the header word for a message of `length` bytes.
void PutHeader(uint8_t* p, uint32_t length, uint8_t type);
uint32_t HeaderLength(const uint8_t* header);
uint8_t HeaderType(const uint8_t* header);

std::vector<uint8_t> Announcement(const PhoneIdBytes& id, uint16_t kind, const std::string& name);
std::vector<uint8_t> Hello(bool hevc, const std::vector<Format>& formats);
std::vector<uint8_t> Empty(uint8_t type);
std::vector<uint8_t> U32Fields(uint8_t type, const std::vector<uint32_t>& fields);
std::vector<uint8_t> Values20(float x, float y, float z, uint32_t n);
std::vector<uint8_t> Values21(float a, float b, float c, float d);
std::vector<uint8_t> Challenge(uint64_t nonce);
std::vector<uint8_t> NameList(const std::vector<std::string>& names, uint32_t value);
std::vector<uint8_t> FocusDistance(uint32_t n, float x);
// Header and tag of a VideoData message; the access unit follows in the same send.
void VideoDataHeader(uint8_t out[8], float tag, size_t payload_bytes);
// Header and unused word of an AudioData message; the Opus packet follows.
void AudioDataHeader(uint8_t out[8], size_t payload_bytes);

// 64-bit FNV-1a in which each byte enters sign-extended.
uint64_t PasscodeHash(const std::string& text);

// What the engine sent, decoded. `valid` is false when the length does not fit the type.
struct EngineMessage {
  uint8_t type = 0;
  uint32_t length = 0;
  bool valid = false;
  std::string problem;  // why it is not valid
  uint32_t u[4] = {0, 0, 0, 0};
  float f[4] = {0, 0, 0, 0};
  uint64_t response = 0;
  uint32_t tag_bits = 0;
  std::string text;
};

EngineMessage DecodeEngineMessage(const uint8_t* data, size_t length);
const char* EngineTypeName(uint8_t type);

// Parses "640x480@30,1280x720@29.97"; false on any malformed entry.
bool ParseFormats(const std::string& text, std::vector<Format>* out);
// Parses 32 hexadecimal digits.
bool ParsePhoneId(const std::string& text, PhoneIdBytes* out);
std::string PhoneIdHex(const PhoneIdBytes& id);
// The host's key for a phone: signed decimal of the first little-endian 32-bit word.
std::string PhoneIdText(const PhoneIdBytes& id);

}  // namespace sim
