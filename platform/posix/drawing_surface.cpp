#include "platform/drawing_surface.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace platform {
namespace {

// Debian's fonts-dejavu-core; the first one that loads is used.
constexpr const char* kFontPaths[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
};
// About the cell height of the default GUI font.
constexpr int kFontPixels = 15;
// Bitmaps stay within what a FrameBuffer can carry.
constexpr int64_t kMaxBitmapPixels = int64_t{3840} * 2160 * 4;

}  // namespace

struct DrawingSurface::FontState {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  bool tried = false;
  // The last line rendered: coverage 0-255, width x height.
  std::u16string text;
  std::vector<uint8_t> coverage;
  int width = 0;
  int height = 0;

  ~FontState() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }

  bool Load() {
    if (tried) return face != nullptr;
    tried = true;
    if (FT_Init_FreeType(&library) != 0) {
      library = nullptr;
      return false;
    }
    for (const char* path : kFontPaths) {
      if (FT_New_Face(library, path, 0, &face) == 0) break;
      face = nullptr;
    }
    if (face && FT_Set_Pixel_Sizes(face, 0, kFontPixels) != 0) {
      FT_Done_Face(face);
      face = nullptr;
    }
    return face != nullptr;
  }

  void Render(std::u16string_view line) {
    text.assign(line);
    const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
    height = static_cast<int>(face->size->metrics.height >> 6);
    width = 0;
    for (char16_t c : line) {
      if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) == 0) width += static_cast<int>(face->glyph->advance.x >> 6);
    }
    coverage.assign(static_cast<size_t>(width) * height, 0);
    int pen = 0;
    for (char16_t c : line) {
      if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot g = face->glyph;
      const FT_Bitmap& b = g->bitmap;
      for (unsigned r = 0; r < b.rows; ++r) {
        const int y = ascender - g->bitmap_top + static_cast<int>(r);
        if (y < 0 || y >= height) continue;
        for (unsigned col = 0; col < b.width; ++col) {
          const int x = pen + g->bitmap_left + static_cast<int>(col);
          if (x < 0 || x >= width) continue;
          uint8_t& dst = coverage[static_cast<size_t>(y) * width + x];
          dst = std::max(dst, b.buffer[static_cast<ptrdiff_t>(r) * b.pitch + col]);
        }
      }
      pen += static_cast<int>(g->advance.x >> 6);
    }
  }
};

DrawingSurface::DrawingSurface() : font_(std::make_unique<FontState>()) {}
DrawingSurface::~DrawingSurface() = default;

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

bool DrawingSurface::DrawCenteredText(std::u16string_view text, int left, int top, int right,
                                      int bottom) {
  if (!pixels_ || !font_->Load()) return false;
  if (font_->text != text || font_->coverage.empty()) font_->Render(text);
  const FontState& f = *font_;
  const int x0 = left + (right - left - f.width) / 2;
  const int clip_left = std::max({left, x0, 0});
  const int clip_right = std::min({right, x0 + f.width, width_});
  const int clip_top = std::max(top, 0);
  const int clip_bottom = std::min({bottom, top + f.height, rows()});
  const Rgb fg = text_colour_, bg = background_colour_;
  auto mix = [](uint8_t from, uint8_t to, int a) {
    return static_cast<uint8_t>(from + ((to - from) * a + 127) / 255);
  };
  for (int y = clip_top; y < clip_bottom; ++y) {
    const uint8_t* a = f.coverage.data() + static_cast<size_t>(y - top) * f.width;
    uint8_t* p = Row(y) + clip_left * 3;
    for (int x = clip_left; x < clip_right; ++x, p += 3) {
      const int c = a[x - x0];
      p[0] = mix(bg.blue, fg.blue, c);
      p[1] = mix(bg.green, fg.green, c);
      p[2] = mix(bg.red, fg.red, c);
    }
  }
  return true;
}

}  // namespace platform
