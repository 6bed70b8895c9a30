#include "platform/displays.h"

#include <windows.h>

namespace platform {
namespace {

BOOL CALLBACK AddMonitor(HMONITOR, HDC, LPRECT rect, LPARAM list) {
  DisplayRect d;
  d.x = rect->left;
  d.y = rect->top;
  d.width = rect->right - rect->left;
  d.height = rect->bottom - rect->top;
  if (d.width > 0 && d.height > 0) reinterpret_cast<std::vector<DisplayRect>*>(list)->push_back(d);
  return TRUE;
}

}  // namespace

// The monitors in the system's enumeration order; a machine that reports none (no display
// server under Wine) counts as one 1920 x 1080 display, as elsewhere.
std::vector<DisplayRect> ListDisplays() {
  std::vector<DisplayRect> displays;
  EnumDisplayMonitors(nullptr, nullptr, &AddMonitor, reinterpret_cast<LPARAM>(&displays));
  if (displays.empty()) displays.push_back({0, 0, 1920, 1080});
  return displays;
}

}  // namespace platform
