#include "platform/drawing_surface.h"

#include <algorithm>
#include <cstring>
#include <new>

// The bitmap and its pixel operations, the same for every platform; only the text differs.
namespace platform {
namespace {

// Bitmaps stay within what a FrameBuffer can carry.
constexpr int64_t kMaxBitmapPixels = int64_t{3840} * 2160 * 4;

}  // namespace

bool DrawingSurface::CreateBitmap(int width, int height) {
  pixels_.reset();
  width_ = height_ = 0;
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  if (width <= 0 || rows == 0 || int64_t{width} * rows > kMaxBitmapPixels) return false;
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(rows) * 3;
  pixels_.reset(new (std::nothrow) uint8_t[bytes]);
  if (!pixels_) return false;
  std::memset(pixels_.get(), 0, bytes);
  width_ = width;
  height_ = height;
  return true;
}

uint8_t* DrawingSurface::Row(int y) {
  const int memory_row = top_down() ? y : rows() - 1 - y;
  return pixels_.get() + static_cast<size_t>(memory_row) * width_ * 3;
}

void DrawingSurface::FillRectangle(int left, int top, int right, int bottom, Rgb colour) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, width_);
  bottom = std::min(bottom, rows());
  if (left >= right || top >= bottom) return;
  const uint8_t bgr[3] = {colour.blue, colour.green, colour.red};
  for (int y = top; y < bottom; ++y) {
    uint8_t* p = Row(y) + left * 3;
    if (bgr[0] == bgr[1] && bgr[1] == bgr[2]) {
      std::memset(p, bgr[0], static_cast<size_t>(right - left) * 3);
    } else {
      for (int x = left; x < right; ++x, p += 3) std::memcpy(p, bgr, 3);
    }
  }
}

void DrawingSurface::SetDIBitsToDevice(int x, int y, int width, int height, const uint8_t* bgrx,
                                       int pitch) {
  if (bgrx == nullptr) return;
  const int first_column = std::max(0, -x), last_column = std::min(width, width_ - x);
  const int first_row = std::max(0, -y), last_row = std::min(height, rows() - y);
  for (int r = first_row; r < last_row; ++r) {
    const uint8_t* src = bgrx + static_cast<ptrdiff_t>(r) * pitch + first_column * 4;
    uint8_t* dst = Row(y + r) + (x + first_column) * 3;
    for (int c = first_column; c < last_column; ++c, src += 4, dst += 3) std::memcpy(dst, src, 3);
  }
}

}  // namespace platform
