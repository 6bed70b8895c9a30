/*
 * Draws one line of text, centred horizontally, into an in-memory pixel surface, using FreeType
 * for the glyphs. DrawCenteredText loads the font on first use, has FontState render the line into
 * a coverage bitmap, and blends the background and text colours by that coverage within the box
 * and the surface. The bitmap is kept with its text, so drawing the same line again only repeats
 * the blending.
 */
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
    // The face belongs to the library, and closing the library would destroy it too, so the face
    // goes first.
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }

  bool Load() {
    // A failed load is remembered as well, so later draws do not search the font paths again.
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
    // FreeType gives these metrics in 1/64 pixel; the shift by 6 makes them whole pixels.
    const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
    height = static_cast<int>(face->size->metrics.height >> 6);
    // The first pass adds up the advances to size the bitmap, the second draws. A character that
    // fails to load adds no width.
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
        // bitmap_top is the glyph's height above the baseline: with ascender 14 and bitmap_top 11,
        // its first row lands on y 3.
        const int y = ascender - g->bitmap_top + static_cast<int>(r);
        if (y < 0 || y >= height) continue;
        for (unsigned col = 0; col < b.width; ++col) {
          const int x = pen + g->bitmap_left + static_cast<int>(col);
          if (x < 0 || x >= width) continue;
          uint8_t& dst = coverage[static_cast<size_t>(y) * width + x];
          // Neighbouring glyphs can overlap, so the stronger coverage wins instead of the later
          // glyph erasing the earlier one.
          dst = std::max(dst, b.buffer[static_cast<ptrdiff_t>(r) * b.pitch + col]);
        }
      }
      pen += static_cast<int>(g->advance.x >> 6);
    }
  }
};

DrawingSurface::DrawingSurface() : font_(std::make_unique<FontState>()) {}
DrawingSurface::~DrawingSurface() = default;

bool DrawingSurface::DrawCenteredText(std::u16string_view text, int left, int top, int right,
                                      int bottom) {
  if (!pixels_ || !font_->Load()) return false;
  if (font_->text != text || font_->coverage.empty()) font_->Render(text);
  const FontState& f = *font_;
  // A 40 pixel line in a box from 0 to 100 starts at 30. A line wider than the box starts left of
  // it and is clipped on both sides.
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
