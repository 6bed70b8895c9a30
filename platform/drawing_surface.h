#pragma once
// A memory drawing surface standing in for a GDI memory device context with a 24-bit
// device-independent bitmap selected into it: rows of width x 3 bytes (blue, green, red), packed
// without padding; a negative height is a top-down bitmap (first row in memory is the top), a
// positive height a bottom-up one. Drawing coordinates always count from the top-left corner,
// whatever the row order in memory. Text is drawn with a real font (the platform's sans-serif).

#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
};

class DrawingSurface {
 public:
  DrawingSurface();
  ~DrawingSurface();

  DrawingSurface(const DrawingSurface&) = delete;
  DrawingSurface& operator=(const DrawingSurface&) = delete;

  // Replaces the bitmap with a black one of this size (signed height as above). False, with no
  // bitmap, when a side is 0 or the pixels cannot be allocated.
  bool CreateBitmap(int width, int height);

  uint8_t* pixels() { return pixels_.get(); }
  int width() const { return width_; }
  int height() const { return height_; }  // signed
  int rows() const { return height_ < 0 ? -height_ : height_; }
  bool top_down() const { return height_ < 0; }

  // Fills [left, right) x [top, bottom), clipped to the bitmap.
  void FillRectangle(int left, int top, int right, int bottom, Rgb colour);

  // Copies a top-down picture of 4 bytes per pixel (blue, green, red, unused) with its top-left
  // corner at (x, y); the parts outside the bitmap are left out.
  void SetDIBitsToDevice(int x, int y, int width, int height, const uint8_t* bgrx, int pitch);

  void SetTextColor(Rgb colour) { text_colour_ = colour; }
  void SetBkColor(Rgb colour) { background_colour_ = colour; }
  // One line of text at the top of the rectangle, centred across it and clipped to it; the
  // text's cell is filled with the background colour first. False when no font is available
  // (nothing is drawn then). The rendered line is kept, so drawing the same text again costs
  // only the copy.
  bool DrawCenteredText(std::u16string_view text, int left, int top, int right, int bottom);

 private:
  uint8_t* Row(int y);  // the row y pixels from the top

  struct FontState;
  std::unique_ptr<uint8_t[]> pixels_;
  int width_ = 0;
  int height_ = 0;
  Rgb text_colour_{0, 0, 0};
  Rgb background_colour_{255, 255, 255};
  std::unique_ptr<FontState> font_;
};

}  // namespace platform
