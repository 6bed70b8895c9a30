#pragma once

#include <cstdint>

// Output pixel formats as stored in the channel and in CameraOutput.
enum OutputFormat : uint32_t {
  kOutputRgb24 = 0,   // packed B, G, R; signed height (negative = bottom row first)
  kOutputYuy2 = 1,    // packed Y0 U Y1 V; top row first
  kOutputI420 = 2,    // Y plane, U plane, V plane; top row first
  kOutputArgb32 = 3,  // packed A, R, G, B in memory order as FFmpeg's ARGB; signed height
};

inline bool IsValidOutputFormat(uint32_t f) { return f <= kOutputArgb32; }
