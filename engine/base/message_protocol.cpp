#include "engine/base/message_protocol.h"

uint64_t PasscodeHash(const char* text) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (const char* p = text; *p != '\0'; ++p) {
    // Bytes enter sign-extended: the phone app computes the hash over signed chars.
    const int64_t b = static_cast<int8_t>(static_cast<uint8_t>(*p));
    h ^= static_cast<uint64_t>(b);
    h *= 0x100000001B3ULL;
  }
  return h;
}
