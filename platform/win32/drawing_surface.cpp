/*
 * Draws one line of text, centred between left and right, into a pixel buffer of three bytes per
 * pixel by blending two colours. DrawCenteredText has FontState render only when the text differs
 * from the last line, so repeated draws reuse the coverage. The line starts at top and is not
 * centred vertically; bottom only clips it.
 */
#include "platform/drawing_surface.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace platform {

// The line is drawn white on black with the default GUI font into a small 32-bit DIB section,
// and its brightness becomes the coverage that DrawCenteredText blends with.
struct DrawingSurface::FontState {
  HDC dc = nullptr;
  // Set by the first Load, so a failed CreateCompatibleDC is not tried again.
  bool tried = false;
  // The last line rendered: coverage 0-255, width x height.
  std::u16string text;
  // Rows from the top down: column x of row y is at y * width + x.
  std::vector<uint8_t> coverage;
  int width = 0;
  int height = 0;

  ~FontState() {
    if (dc) DeleteDC(dc);
  }

  bool Load() {
    if (tried) return dc != nullptr;
    tried = true;
    dc = CreateCompatibleDC(nullptr);
    if (dc) SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    return dc != nullptr;
  }

  void Render(std::u16string_view line) {
    text.assign(line);
    const auto* wide = reinterpret_cast<const wchar_t*>(line.data());
    // Only the first 4096 units are drawn, while text keeps the whole line for the comparison in
    // DrawCenteredText.
    const int length = static_cast<int>(std::min<size_t>(line.size(), 4096));
    SIZE extent{};
    GetTextExtentPoint32W(dc, wide, length, &extent);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    width = std::max<int>(extent.cx, 0);
    height = std::max<int>(metrics.tmHeight, extent.cy);
    // Filled before the bitmap exists, so a failure below leaves a blank line of matching size.
    coverage.assign(static_cast<size_t>(width) * height, 0);
    if (width == 0 || height == 0) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height makes the bitmap top-down, the row order coverage uses.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return;
    HGDIOBJ previous = SelectObject(dc, bitmap);
    std::memset(bits, 0, static_cast<size_t>(width) * height * 4);
    ::SetTextColor(dc, RGB(255, 255, 255));
    ::SetBkMode(dc, TRANSPARENT);
    RECT cell{0, 0, width, height};
    DrawTextW(dc, wide, length, &cell, DT_SINGLELINE | DT_NOPREFIX | DT_LEFT | DT_TOP);
    // GDI may batch its drawing, so it is flushed before the bits are read directly.
    GdiFlush();
    const auto* p = static_cast<const uint8_t*>(bits);
    // Font smoothing can give the channels different values; the brightest one counts.
    for (size_t i = 0; i < coverage.size(); ++i, p += 4) coverage[i] = std::max({p[0], p[1], p[2]});
    // A bitmap must not be deleted while it is selected into a DC.
    SelectObject(dc, previous);
    DeleteObject(bitmap);
  }
};

DrawingSurface::DrawingSurface() : font_(std::make_unique<FontState>()) {}
DrawingSurface::~DrawingSurface() = default;

bool DrawingSurface::DrawCenteredText(std::u16string_view text, int left, int top, int right,
                                      int bottom) {
  if (!pixels_ || !font_->Load()) return false;
  if (font_->text != text || font_->coverage.empty()) font_->Render(text);
  const FontState& f = *font_;
  // With left 10, right 110 and width 40, x0 is 40. With width 140 it is -10, and clipping cuts
  // both ends.
  const int x0 = left + (right - left - f.width) / 2;
  const int clip_left = std::max({left, x0, 0});
  const int clip_right = std::min({right, x0 + f.width, width_});
  const int clip_top = std::max(top, 0);
  const int clip_bottom = std::min({bottom, top + f.height, rows()});
  const Rgb fg = text_colour_, bg = background_colour_;
  auto mix = [](uint8_t from, uint8_t to, int a) {
    // From 0 to 200 at a = 128 gives (25600 + 127) / 255 = 100.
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
