#pragma once

#include <cstdint>
#include <cstring>
#include <string>

// 16 opaque bytes naming one phone; all zero means "no phone".
struct PhoneId {
  uint8_t bytes[16] = {};

  bool IsZero() const {
    static const uint8_t kZero[16] = {};
    return std::memcmp(bytes, kZero, sizeof bytes) == 0;
  }
  bool operator==(const PhoneId& o) const { return std::memcmp(bytes, o.bytes, sizeof bytes) == 0; }
  bool operator!=(const PhoneId& o) const { return !(*this == o); }

  static PhoneId FromBytes(const uint8_t* p) {
    PhoneId id;
    std::memcpy(id.bytes, p, sizeof id.bytes);
    return id;
  }

  // The host's key for a phone: the signed decimal of the first little-endian 32-bit word.
  std::string IdText() const;

  // Parses the first 32 characters of a DNS-SD instance name: sixteen pairs of hexadecimal
  // digits, each pair read up to its first non-digit (no digit gives 0). `text` must hold at
  // least 32 characters.
  static PhoneId FromHexPrefix(const char* text);
};
