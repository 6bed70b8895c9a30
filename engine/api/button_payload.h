#pragma once

#include <cstdint>
#include <cstring>

// The payload word of the Button message that ButtonEvent sends for a host button code.
// False for codes the phone does not take: nothing is sent for them.
inline bool ButtonPayload(int code, int value, uint32_t* payload) {
  auto float_bits = [](double v) {
    const float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
  };
  switch (code) {
    case 2: case 3: case 5: case 10:
      *payload = 0;
      return true;
    case 4: case 6: case 9: case 14:
      *payload = static_cast<uint32_t>(value);
      return true;
    case 7:  // negative means "automatic"
      *payload = float_bits(value < 0 ? -1.0 : value / 10000.0);
      return true;
    case 8:
      *payload = float_bits(value / 10000.0);
      return true;
    case 11:
      *payload = 2;
      return true;
    default:
      return false;
  }
}
