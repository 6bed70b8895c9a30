#pragma once

#include <cstdint>

// A capture format of the phone: {width, height, frame rate}; 12 bytes on the wire.
struct VideoFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  float frame_rate = 0.0f;
};
