/*
 * Converts between a phone's 16 bytes and text: a decimal key out, hexadecimal digits in.
 */
#include "engine/base/phone_id.h"

#include <cstdio>

std::string PhoneId::IdText() const {
  // Bytes fe ff ff ff make 0xfffffffe, so the text is "-2".
  int32_t word = static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) |
                                      static_cast<uint32_t>(bytes[1]) << 8 |
                                      static_cast<uint32_t>(bytes[2]) << 16 |
                                      static_cast<uint32_t>(bytes[3]) << 24);
  return std::to_string(word);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PhoneId PhoneId::FromHexPrefix(const char* text) {
  PhoneId id;
  for (int i = 0; i < 16; ++i) {
    int value = 0;
    for (int k = 0; k < 2; ++k) {
      int d = HexDigit(text[2 * i + k]);
      // Ends this pair only: "7g" gives 7, "g7" gives 0, and the next pair still starts at its own
      // offset.
      if (d < 0) break;
      value = value * 16 + d;
    }
    id.bytes[i] = static_cast<uint8_t>(value);
  }
  return id;
}
