#pragma once
// The preview at the display's rate: once per display frame the engine's surface is sized to
// the picture's place in the window, the newest decoded picture is rendered into it and copied
// into a buffer the UI can hand to the toolkit. The buffers are made once and reused; the UI
// gives each back when the toolkit has let go of it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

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
  static constexpr int kBuffers = 4;

  struct Frame {
    const uint8_t* pixels = nullptr;  // B, G, R, A (alpha 255), rows `stride` bytes apart
    int width = 0;
    int height = 0;
    int stride = 0;
    int buffer = -1;  // give it back with Release
  };

  explicit PreviewPump(const EngineLibrary& engine);

  // One display frame at this surface size; false when the engine has no surface now, or every
  // buffer is still held by the toolkit.
  bool Step(Size size, Frame* out);
  void Release(int buffer);  // any thread

 private:
  const EngineLibrary& engine_;
  Size size_;
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    std::atomic<bool> held{false};
  };
  Buffer buffers_[kBuffers];
};

}  // namespace desktop
