#include "tools/desktop_app/preview_pump.h"

#include <cstring>

namespace desktop {

Size FitInside(Size area, Size video) {
  if (area.width <= 0 || area.height <= 0) return {};
  if (video.width <= 0 || video.height <= 0) return area;
  Size out;
  // Compare area.w / area.h with video.w / video.h without rounding.
  if (int64_t{area.width} * video.height <= int64_t{area.height} * video.width) {
    out.width = area.width;
    out.height = static_cast<int>(int64_t{area.width} * video.height / video.width);
  } else {
    out.height = area.height;
    out.width = static_cast<int>(int64_t{area.height} * video.width / video.height);
  }
  if (out.width < 1) out.width = 1;
  if (out.height < 1) out.height = 1;
  return out;
}

PreviewPump::PreviewPump(const EngineLibrary& engine) : engine_(engine) {}

bool PreviewPump::Step(Size size, Frame* out) {
  if (size.width <= 0 || size.height <= 0) return false;
  if (size.width != size_.width || size.height != size_.height) {
    if (engine_.SetSize(size.width, size.height) != Z_S_OK) return false;
    size_ = size;
  }
  void* surface = nullptr;
  if (engine_.GetBackBufferNoRef(&surface) != Z_S_OK || surface == nullptr) return false;
  if (engine_.Render() != Z_S_OK) return false;
  const auto* view = static_cast<const ZPreviewSurface*>(surface);
  if (view->bits == nullptr || view->width == 0 || view->height == 0) return false;

  const size_t row = size_t{view->width} * 4;
  const size_t bytes = row * view->height;
  for (int i = 0; i < kBuffers; ++i) {
    Buffer& b = buffers_[i];
    if (b.held.load(std::memory_order_acquire)) continue;
    if (b.capacity < bytes) {  // only when the window grows
      b.bytes.reset(new uint8_t[bytes]);
      b.capacity = bytes;
    }
    if (view->pitch == row) {
      std::memcpy(b.bytes.get(), view->bits, bytes);
    } else {
      for (uint32_t y = 0; y < view->height; ++y)
        std::memcpy(b.bytes.get() + y * row, view->bits + size_t{y} * view->pitch, row);
    }
    b.held.store(true, std::memory_order_relaxed);
    *out = Frame{b.bytes.get(), static_cast<int>(view->width), static_cast<int>(view->height),
                 static_cast<int>(row), i};
    return true;
  }
  return false;
}

void PreviewPump::Release(int buffer) {
  if (buffer >= 0 && buffer < kBuffers) buffers_[buffer].held.store(false, std::memory_order_release);
}

}  // namespace desktop
