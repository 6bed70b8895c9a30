#pragma once
// The picture the preview tests publish: 4 x 2 pixels that all differ (blue = 10 x (index + 1),
// green = row, red = column, opaque), and what its nearest-pixel stretch onto 8 x 4 holds: each
// pixel a 2 x 2 block.

#include <cstdint>

#include "engine/preview/preview_image.h"

namespace preview_test {

// Writes the picture into `image` (its pixels must hold 8 pixels) and sets it ready.
inline void PublishTestPicture(PreviewImage& image) {
  image.width = 4;
  image.height = 2;
  for (int i = 0; i < 8; ++i) {
    uint8_t* p = image.pixels + 4 * i;
    p[0] = static_cast<uint8_t>(10 * (i + 1));
    p[1] = static_cast<uint8_t>(i / 4);
    p[2] = static_cast<uint8_t>(i % 4);
    p[3] = 255;
  }
  image.ready.store(true);
}

struct Bgr {
  uint8_t b, g, r;
};

// Pixel (x, y) of the picture stretched onto 8 x 4.
inline Bgr StretchedTestPixel(int x, int y) {
  const int i = y / 2 * 4 + x / 2;
  return {static_cast<uint8_t>(10 * (i + 1)), static_cast<uint8_t>(i / 4), static_cast<uint8_t>(i % 4)};
}

}  // namespace preview_test
