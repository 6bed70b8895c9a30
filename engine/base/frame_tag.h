#pragma once

#include <cstdint>
#include <cstring>

// The 32-bit value after the header of every VideoData message. Carried from packet to
// picture unchanged (its bits are echoed to the phone) and compared as a float: larger is newer.
struct FrameTag {
  uint32_t bits = 0;

  float value() const {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  static FrameTag FromBytes(const uint8_t* p) {
    FrameTag t;
    std::memcpy(&t.bits, p, sizeof t.bits);
    return t;
  }
};
