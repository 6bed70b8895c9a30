#include "tools/phone_simulator/test_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

struct Yuv {
  uint8_t y, u, v;
};

uint8_t Clamp(double x) { return uint8_t(x < 0 ? 0 : x > 255 ? 255 : std::lround(x)); }

Yuv ToYuv(Rgb c) {
  double r = c.r, g = c.g, b = c.b;
  return {Clamp(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
          Clamp(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255),
          Clamp(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)};
}

// Fills `rows` rows of one plane: left half with a, right half with b.
void FillHalves(uint8_t* plane, int stride, int width, int row0, int rows, uint8_t a, uint8_t b) {
  int half = width / 2;
  for (int r = row0; r < row0 + rows; ++r) {
    std::memset(plane + r * stride, a, half);
    std::memset(plane + r * stride + half, b, width - half);
  }
}

void FillRect(uint8_t* plane, int stride, int x0, int y0, int w, int h, uint8_t value) {
  for (int r = y0; r < y0 + h; ++r) std::memset(plane + r * stride + x0, value, w);
}

}  // namespace

void DrawTestPicture(double seconds, int width, int height, uint8_t* y, int y_stride, uint8_t* u,
                     int u_stride, uint8_t* v, int v_stride) {
  Yuv q[4];
  for (int i = 0; i < 4; ++i) q[i] = ToYuv(kQuadrantColours[i]);
  int cw = width / 2, ch = height / 2;
  int top = height / 2, ctop = ch / 2;
  FillHalves(y, y_stride, width, 0, top, q[0].y, q[1].y);
  FillHalves(y, y_stride, width, top, height - top, q[2].y, q[3].y);
  FillHalves(u, u_stride, cw, 0, ctop, q[0].u, q[1].u);
  FillHalves(u, u_stride, cw, ctop, ch - ctop, q[2].u, q[3].u);
  FillHalves(v, v_stride, cw, 0, ctop, q[0].v, q[1].v);
  FillHalves(v, v_stride, cw, ctop, ch - ctop, q[2].v, q[3].v);

  // The moving square: side height/8 (even), centred on the middle row, crossing the picture
  // once every two seconds. Its vertical extent stays well inside the middle band.
  int side = (height / 8) & ~1;
  if (side < 2) return;
  double phase = std::fmod(seconds * 0.5, 1.0);
  int x0 = int(phase * (width - side)) & ~1;
  int y0 = (height / 2 - side / 2) & ~1;
  Yuv m = ToYuv(kMovingColour);
  FillRect(y, y_stride, x0, y0, side, side, m.y);
  FillRect(u, u_stride, x0 / 2, y0 / 2, side / 2, side / 2, m.u);
  FillRect(v, v_stride, x0 / 2, y0 / 2, side / 2, side / 2, m.v);
}

void DrawQuadrantPatches(int width, int height, uint8_t* y, int y_stride, uint8_t* u,
                         int u_stride, uint8_t* v, int v_stride) {
  // Big enough to survive scaling to a small output and the encoder's blur at the edges.
  const int side = (std::min(width, height) / 6) & ~1;
  if (side < 2) return;
  for (int q = 0; q < 4; ++q) {
    const Yuv c = ToYuv(kQuadrantColours[q]);
    const int x0 = (int(ProbeX(q) * width) - side / 2) & ~1;
    const int y0 = (int(ProbeY(q) * height) - side / 2) & ~1;
    FillRect(y, y_stride, x0, y0, side, side, c.y);
    FillRect(u, u_stride, x0 / 2, y0 / 2, side / 2, side / 2, c.u);
    FillRect(v, v_stride, x0 / 2, y0 / 2, side / 2, side / 2, c.v);
  }
}

}  // namespace sim
