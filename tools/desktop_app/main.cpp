// Zelvo Webcam: the desktop app. Starts the virtual camera and microphone, the engine, and
// shows the phones and the preview.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/desktop_app/main_window.h"

namespace {

desktop::WindowOptions g_options;

void Activate(GtkApplication* app, gpointer) {
  if (GtkWindow* existing = gtk_application_get_active_window(app)) {
    gtk_window_present(existing);
    return;
  }
  desktop::OpenMainWindow(app, g_options);
}

// SIGTERM and SIGINT close the windows the way a click on the close button does, so the
// engine, the nodes and the channels are released on the way out.
gboolean OnStopSignal(gpointer app) {
  GList* windows = gtk_application_get_windows(GTK_APPLICATION(app));
  for (GList* w = windows; w != nullptr; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
  return G_SOURCE_CONTINUE;
}

int Usage() {
  std::fprintf(stderr,
               "usage: zelvo-webcam [--cameras N] [--engine PATH] [--log]\n"
               "  --cameras N    phones used at once, 1 to 4 (\"Zelvo Camera\" .. \"Zelvo Camera 4\")\n"
               "  --engine PATH  the engine library (default: libengine.so next to the program)\n"
               "  --log          print one line per event on standard output\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cameras" && i + 1 < argc) {
      g_options.cameras = std::atoi(argv[++i]);
      if (g_options.cameras < 1 || g_options.cameras > 4) return Usage();
    } else if (a == "--engine" && i + 1 < argc) {
      g_options.engine_path = argv[++i];
    } else if (a == "--log") {
      g_options.log = true;
    } else {
      return Usage();
    }
  }
  // Our options are ours: GTK sees only the program name. One window per session: a second
  // start shows the first.
  GtkApplication* app = gtk_application_new("org.zelvo.Webcam", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(Activate), nullptr);
  g_unix_signal_add(SIGTERM, OnStopSignal, app);
  g_unix_signal_add(SIGINT, OnStopSignal, app);
  char* only_name[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, only_name);
  g_object_unref(app);
  return status;
}
