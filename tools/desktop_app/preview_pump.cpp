/*
 * Computes the preview's size and has the engine render into a surface of that size. Step resizes
 * only on a change, then fetches the surface, renders, and returns a pointer to its pixels.
 */
#include "tools/desktop_app/preview_pump.h"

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
  // Division rounds down: a 4000 x 1 video in a 100 x 100 area gives height 0, raised to 1 here.
  if (out.width < 1) out.width = 1;
  if (out.height < 1) out.height = 1;
  return out;
}

PreviewPump::PreviewPump(const EngineLibrary& engine) : engine_(engine) {}

bool PreviewPump::Step(Size size, Frame* out) {
  if (size.width <= 0 || size.height <= 0) return false;
  if (Resizes(size)) {
    if (engine_.SetSize(size.width, size.height) != Z_S_OK) return false;
    // Stored only after SetSize succeeded, so a failed resize is tried again next time.
    size_ = size;
  }
  void* surface = nullptr;
  if (engine_.GetBackBufferNoRef(&surface) != Z_S_OK || surface == nullptr) return false;
  if (engine_.Render() != Z_S_OK) return false;
  const auto* view = static_cast<const ZPreviewSurface*>(surface);
  if (view->bits == nullptr || view->width == 0 || view->height == 0) return false;
  *out = Frame{view->bits, static_cast<int>(view->width), static_cast<int>(view->height),
               static_cast<int>(view->pitch)};
  return true;
}

}  // namespace desktop
