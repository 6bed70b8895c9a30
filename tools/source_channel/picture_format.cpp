/*
 * Computes a picture's byte size from its format, converts between format codes and names, and
 * uses the size to tell whether a channel picture fits a request.
 */
#include "tools/source_channel/picture_format.h"

#include <cstdlib>

#include "engine/output/output_format.h"

namespace {
// The index is the format code, so the order must not change.
const char* const kNames[] = {"rgb24", "yuy2", "i420", "argb32"};
}

size_t PictureFormat::Bytes() const {
  // A bottom-up height of -480 counts as 480 rows; 640x480 in I420 gives 460800 bytes.
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(std::llabs(height));
  switch (format) {
    case kOutputRgb24: return w * h * 3;
    case kOutputYuy2: return w * h * 2;
    case kOutputI420: return w * h * 3 / 2;
    case kOutputArgb32: return w * h * 4;
  }
  // An unknown format has size 0.
  return 0;
}

bool ParseFormatName(const std::string& text, uint32_t* format) {
  for (uint32_t i = 0; i < 4; ++i) {
    if (text == kNames[i] || text == std::to_string(i)) {
      *format = i;
      return true;
    }
  }
  return false;
}

const char* FormatName(uint32_t format) { return format < 4 ? kNames[format] : "?"; }

bool PictureMatches(uint32_t size, const PictureFormat& f) {
  const size_t expected = f.Bytes();
  return size == 0 || size == expected || (f.format == kOutputArgb32 && size < expected);
}
