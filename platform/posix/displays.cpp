/*
 * Reads display rectangles from ZELVO_DISPLAYS, written "x,y,width,height" and separated by
 * semicolons, or gives one 1920x1080 display if none is usable.
 */
#include "platform/displays.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

std::vector<DisplayRect> ListDisplays() {
  std::vector<DisplayRect> displays;
  if (const char* list = std::getenv("ZELVO_DISPLAYS")) {
    for (const char* p = list; *p != '\0';) {
      DisplayRect d;
      int used = 0;
      // %n isn't counted among the 4 fields; "0,0,1280,720" sets used to 12. A malformed item ends
      // the list but keeps those before it.
      if (std::sscanf(p, "%d,%d,%d,%d%n", &d.x, &d.y, &d.width, &d.height, &used) != 4) break;
      if (d.width > 0 && d.height > 0) displays.push_back(d);
      p += used;
      if (*p == ';') ++p;
    }
  }
  if (displays.empty()) displays.push_back({0, 0, 1920, 1080});
  return displays;
}

}  // namespace platform
