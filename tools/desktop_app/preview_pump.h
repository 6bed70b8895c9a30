#pragma once
// The preview at the display's rate: once per display frame the engine's surface is sized to
// the picture's place in the window and the newest decoded picture is rendered into it. The UI
// hands the surface's own pixels to the toolkit, uncopied: the toolkit reads them only while it
// paints, which follows the tick on the same thread, so they are valid then. Before the
// surface can go away (a new size, Destroy) the UI drops its texture.

#include <cstdint>

#include "tools/reference_host/engine_library.h"

namespace desktop {

struct Size {
  int width = 0;
  int height = 0;
};

// The largest size with the video's aspect that fits the area (the whole area while the
// video's size is unknown); at least 1 x 1 for a non-empty area.
Size FitInside(Size area, Size video);

class PreviewPump {
 public:
  struct Frame {
    const uint8_t* pixels = nullptr;  // B, G, R, A (alpha 255), rows `stride` bytes apart
    int width = 0;
    int height = 0;
    int stride = 0;
  };

  explicit PreviewPump(const EngineLibrary& engine);

  // Whether Step at this size would resize the surface (and free the one handed out before).
  bool Resizes(Size size) const { return size.width != size_.width || size.height != size_.height; }
  // One display frame at this surface size; false when there is no surface now (nothing to
  // draw; a surface handed out before may be gone).
  bool Step(Size size, Frame* out);

 private:
  const EngineLibrary& engine_;
  Size size_;
};

}  // namespace desktop
