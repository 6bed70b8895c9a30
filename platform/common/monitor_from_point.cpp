/*
 * Returns the index of the first listed display whose rectangle contains the point, so overlapping
 * displays resolve to the earlier one.
 */
#include "platform/displays.h"

#include <cstddef>

namespace platform {

int MonitorFromPoint(int32_t x, int32_t y) {
  const std::vector<DisplayRect> displays = ListDisplays();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DisplayRect& d = displays[i];
    // Right and bottom edges are exclusive; the sums are widened because origin plus size can
    // exceed int32_t.
    if (x >= d.x && y >= d.y && int64_t{x} < int64_t{d.x} + d.width && int64_t{y} < int64_t{d.y} + d.height) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace platform
