#pragma once
// The Zelvo Webcam window: phone list, preview, capture size, pause, tap-to-focus, what the
// phone reports, the passcode prompt, and the connection state in words. It owns the services,
// the engine host and the preview pump, and starts and stops them in order.

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace desktop {

struct WindowOptions {
  int cameras = 1;
  std::string engine_path;  // empty: libengine.so next to the program
  bool log = false;         // one line per event on stdout (tests read it)
};

// Builds the window on the application and starts everything; the window's close stops it all.
void OpenMainWindow(GtkApplication* app, const WindowOptions& options);

}  // namespace desktop
