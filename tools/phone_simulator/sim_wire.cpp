/*
 * Builds the phone's messages as byte vectors and decodes what the engine sends back. The builders
 * start from Blank, which writes the header over zeroed bytes, and then place fields at fixed
 * offsets with the Put functions; video and audio get only an 8-byte prefix for the caller's
 * payload. In the other direction DecodeEngineMessage checks type and length before it reads a
 * field. The text parsers and the hash serve the command line as well.
 */
#include "tools/phone_simulator/sim_wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

// Writing byte by byte gives little-endian order on any host: 4699 (0x125B) becomes 5B 12.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// memcpy takes the float's bit pattern without breaking the aliasing rules; 1.0f is 0x3F800000 and
// goes out as 00 00 80 3F.
void PutF32(uint8_t* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  PutU32(p, bits);
}

uint32_t GetU32(const uint8_t* p) {
  // The casts come before the shifts because a uint8_t would be promoted to signed int, where 0x80
  // << 24 does not fit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

float GetF32(const uint8_t* p) {
  uint32_t bits = GetU32(p);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// Length 16 with type 23 gives 0x17000010, sent as 10 00 00 17. The mask keeps an oversized length
// from spilling into the type, but its upper bits are then lost; kMaxMessageBytes fits in 24 bits.
void PutHeader(uint8_t* p, uint32_t length, uint8_t type) {
  PutU32(p, (length & 0xFFFFFFu) | uint32_t(type) << 24);
}

uint32_t HeaderLength(const uint8_t* header) { return GetU32(header) & 0xFFFFFFu; }
uint8_t HeaderType(const uint8_t* header) { return header[3]; }

// The zero fill matters: unused fields are never written, and PutName relies on it for the
// terminator and padding.
static std::vector<uint8_t> Blank(uint8_t type, size_t length) {
  std::vector<uint8_t> m(length, 0);
  PutHeader(m.data(), uint32_t(length), type);
  return m;
}

// `p` must point at 256 zeroed bytes. Names over 255 bytes are cut without regard to character
// boundaries.
static void PutName(uint8_t* p, const std::string& name) {
  // 256 bytes, always NUL-terminated.
  std::memcpy(p, name.data(), std::min(name.size(), kNameBytes - 1));
}

std::vector<uint8_t> Announcement(const PhoneIdBytes& id, uint16_t kind, const std::string& name) {
  // 0 header | 4 id[16] | 20 kind u16 | 22 unused[2] | 24 name[256]
  auto m = Blank(kAnnouncement, kAnnouncementBytes);
  std::memcpy(&m[4], id.data(), 16);
  PutU16(&m[20], kind);
  PutName(&m[24], name);
  return m;
}

// Each format takes 12 bytes, so two formats make a message of 12 + 24 = 36 bytes.
std::vector<uint8_t> Hello(bool hevc, const std::vector<Format>& formats) {
  // 0 header | 4 unused[2] | 6 flags | 7 unused | 8 count | 12 {w, h, rate}...
  auto m = Blank(kHello, 12 + 12 * formats.size());
  m[6] = hevc ? 1 : 0;
  PutU32(&m[8], uint32_t(formats.size()));
  for (size_t i = 0; i < formats.size(); ++i) {
    uint8_t* r = &m[12 + 12 * i];
    PutU32(r, formats[i].width);
    PutU32(r + 4, formats[i].height);
    PutF32(r + 8, formats[i].rate);
  }
  return m;
}

std::vector<uint8_t> Empty(uint8_t type) { return Blank(type, 4); }

// Fields follow the header without gaps: three of them give 16 bytes, at offsets 4, 8 and 12.
std::vector<uint8_t> U32Fields(uint8_t type, const std::vector<uint32_t>& fields) {
  auto m = Blank(type, 4 + 4 * fields.size());
  for (size_t i = 0; i < fields.size(); ++i) PutU32(&m[4 + 4 * i], fields[i]);
  return m;
}

std::vector<uint8_t> Values20(float x, float y, float z, uint32_t n) {
  auto m = Blank(kValues20, 20);
  PutF32(&m[4], x);
  PutF32(&m[8], y);
  PutF32(&m[12], z);
  PutU32(&m[16], n);
  return m;
}

std::vector<uint8_t> Values21(float a, float b, float c, float d) {
  auto m = Blank(kValues21, 20);
  PutF32(&m[4], a);
  PutF32(&m[8], b);
  PutF32(&m[12], c);
  PutF32(&m[16], d);
  return m;
}

std::vector<uint8_t> Challenge(uint64_t nonce) {
  // 0 header | 4 unused u32 | 8 nonce low | 12 nonce high
  auto m = Blank(kChallenge, 16);
  PutU32(&m[8], uint32_t(nonce));
  PutU32(&m[12], uint32_t(nonce >> 32));
  return m;
}

std::vector<uint8_t> NameList(const std::vector<std::string>& names, uint32_t value) {
  // 0 header | 4 count | 8 value | 12 names, 256 bytes each
  auto m = Blank(kNameList, 12 + kNameBytes * names.size());
  PutU32(&m[4], uint32_t(names.size()));
  PutU32(&m[8], value);
  for (size_t i = 0; i < names.size(); ++i) PutName(&m[12 + kNameBytes * i], names[i]);
  return m;
}

std::vector<uint8_t> FocusDistance(uint32_t n, float x) {
  auto m = Blank(kPhoneFocusDistance, 12);
  PutU32(&m[4], n);
  PutF32(&m[8], x);
  return m;
}

// The length counts the payload that is still to come: 1000 payload bytes are announced as 1008,
// so exactly that many must follow or the receiver loses the message boundary.
void VideoDataHeader(uint8_t out[8], float tag, size_t payload_bytes) {
  PutHeader(out, uint32_t(8 + payload_bytes), kVideoData);
  PutF32(out + 4, tag);
}

void AudioDataHeader(uint8_t out[8], size_t payload_bytes) {
  PutHeader(out, uint32_t(8 + payload_bytes), kAudioData);
  PutU32(out + 4, 0);
}

uint64_t PasscodeHash(const std::string& text) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (char c : text) {
    // An embedded NUL ends the text, as it would end a C string.
    if (c == '\0') break;
    // Going through int8_t fixes the sign extension whether or not plain char is signed: byte 0xE9
    // enters as 0xFFFFFFFFFFFFFFE9.
    h ^= uint64_t(int64_t(int8_t(c)));
    h *= 0x100000001B3ull;
  }
  return h;
}

const char* EngineTypeName(uint8_t type) {
  switch (type) {
    case kPingReply:
      return "PingReply";
    case kFrameFeedback:
      return "FrameFeedback";
    case kFormatRequest:
      return "FormatRequest";
    case kErrorReport:
      return "ErrorReport";
    case kEngineButton:
      return "Button";
    case kVersion:
      return "Version";
    case kFocus:
      return "Focus";
    case kChallengeResponse:
      return "ChallengeResponse";
    case kEngineFocusDistance:
      return "FocusDistance";
    case kInstanceInfo:
      return "InstanceInfo";
    default:
      return "Unknown";
  }
}

// Total size including the header; ErrorReport is 4 + 4 + 4 + 256 = 268. Zero marks an unknown
// type, as no message is shorter than its header.
static uint32_t ExpectedLength(uint8_t type) {
  switch (type) {
    case kPingReply:
      return 4;
    case kFrameFeedback:
      return 16;
    case kFormatRequest:
      return 24;
    case kErrorReport:
      return 268;
    case kEngineButton:
      return 12;
    case kVersion:
      return 12;
    case kFocus:
      return 16;
    case kChallengeResponse:
      return 16;
    case kEngineFocusDistance:
      return 12;
    case kInstanceInfo:
      return 16;
    default:
      return 0;
  }
}

// `valid` is set only at the very end, so each early return leaves it false with the reason in
// `problem`. Type and length are filled in once a header is present, even if the rest is refused.
EngineMessage DecodeEngineMessage(const uint8_t* data, size_t length) {
  EngineMessage m;
  if (length < 4) {
    m.problem = "shorter than a header";
    return m;
  }
  m.type = HeaderType(data);
  m.length = HeaderLength(data);
  uint32_t want = ExpectedLength(m.type);
  if (want == 0) {
    m.problem = "unknown type";
    return m;
  }
  // The header must agree with both the bytes received and the type's fixed size; the unchecked
  // field offsets below depend on this.
  if (m.length != length || m.length != want) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "length %u, expected %u", m.length, want);
    m.problem = buf;
    return m;
  }
  auto u32 = [&](int i, size_t off) { m.u[i] = GetU32(data + off); };
  auto f32 = [&](int i, size_t off) { m.f[i] = GetF32(data + off); };
  switch (m.type) {
    case kFrameFeedback:
      m.tag_bits = GetU32(data + 4);
      f32(0, 4);
      f32(1, 8);
      f32(2, 12);
      break;
    case kFormatRequest:
      u32(0, 4);
      u32(1, 8);
      u32(2, 12);
      u32(3, 16);
      f32(0, 20);
      break;
    case kErrorReport: {
      u32(0, 4);
      u32(1, 8);
      const uint8_t* t = data + 12;
      // The search is limited to the 256-byte field, so unterminated text cannot lead to a read
      // past the message.
      const void* nul = std::memchr(t, 0, kNameBytes);
      if (nul == nullptr) {
        m.problem = "text not terminated";
        return m;
      }
      m.text.assign(reinterpret_cast<const char*>(t), static_cast<const uint8_t*>(nul) - t);
      break;
    }
    case kEngineButton:
    case kVersion:
      u32(0, 4);
      u32(1, 8);
      break;
    case kFocus:
      f32(0, 4);
      f32(1, 8);
      u32(0, 12);
      break;
    case kChallengeResponse:
      u32(0, 4);
      m.response = uint64_t(GetU32(data + 8)) | uint64_t(GetU32(data + 12)) << 32;
      break;
    case kEngineFocusDistance:
      u32(0, 4);
      f32(0, 8);
      break;
    case kInstanceInfo:
      u32(0, 4);
      u32(1, 8);
      u32(2, 12);
      break;
    default:
      break;
  }
  m.valid = true;
  return m;
}

// Clears `out` first, and a bad entry leaves the earlier ones in it. Empty text or a trailing
// comma yields an empty item, which fails.
bool ParseFormats(const std::string& text, std::vector<Format>* out) {
  out->clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    unsigned w = 0, h = 0;
    float rate = 0;
    int used = 0;
    // %n is not counted in the result of 3. Comparing it with the item's size refuses trailing
    // text such as "640x480@30fps".
    if (std::sscanf(item.c_str(), "%ux%u@%f%n", &w, &h, &rate, &used) != 3 ||
        size_t(used) != item.size() || w == 0 || h == 0 || w > 8192 || h > 8192 || !(rate > 0) ||
        rate > 240) {
      return false;
    }
    out->push_back({w, h, rate});
    pos = end + 1;
  }
  return !out->empty();
}

bool ParsePhoneId(const std::string& text, PhoneIdBytes* out) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    // strtoul alone would accept a sign or a space, so both characters are checked first. The
    // uint8_t casts matter because isxdigit is undefined for negative values.
    if (!std::isxdigit(uint8_t(pair[0])) || !std::isxdigit(uint8_t(pair[1]))) return false;
    (*out)[i] = uint8_t(std::strtoul(pair, nullptr, 16));
  }
  return true;
}

std::string PhoneIdHex(const PhoneIdBytes& id) {
  std::string s;
  char b[3];
  for (uint8_t v : id) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// An id starting FF FF FF FF gives "-1"; the other twelve bytes have no influence.
std::string PhoneIdText(const PhoneIdBytes& id) {
  int32_t word = int32_t(GetU32(id.data()));
  return std::to_string(word);
}

}  // namespace sim
