#pragma once
// The displays of the machine, standing in for monitors and MonitorFromPoint. A headless
// machine has one display of 1920 x 1080 at (0, 0). $ZELVO_DISPLAYS="x,y,w,h;x,y,w,h..." sets
// the list instead (tests; machines without a display server to ask).

#include <cstdint>
#include <vector>

namespace platform {

struct DisplayRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

std::vector<DisplayRect> ListDisplays();

// Index of the display that holds the point, or -1 (MONITOR_DEFAULTTONULL).
int MonitorFromPoint(int32_t x, int32_t y);

}  // namespace platform
