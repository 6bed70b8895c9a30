#pragma once
// The simulator's moving test picture: four coloured quadrants, and a dark square that travels
// along the horizontal middle band, never reaching the quadrant centres. Whoever receives the
// pictures can check the colour at the quadrant centres (ProbePoint) at any output size.

#include <cstdint>

namespace sim {

struct Rgb {
  uint8_t r, g, b;
};

// Top-left, top-right, bottom-left, bottom-right.
constexpr Rgb kQuadrantColours[4] = {
    {220, 40, 40},
    {40, 200, 60},
    {40, 60, 220},
    {230, 230, 230},
};
constexpr Rgb kMovingColour = {30, 30, 30};

// Quadrant centre of quadrant q (0..3) as a fraction of the picture's width and height.
constexpr double ProbeX(int q) { return (q % 2 == 0) ? 0.25 : 0.75; }
constexpr double ProbeY(int q) { return (q < 2) ? 0.25 : 0.75; }

// Draws the picture at time `seconds` into 8-bit 4:2:0 planes (limited-range BT.601).
// Width and height must be even.
void DrawTestPicture(double seconds, int width, int height, uint8_t* y, int y_stride, uint8_t* u,
                     int u_stride, uint8_t* v, int v_stride);

// Draws only the four quadrant colours, as flat squares centred on the probe points.
void DrawQuadrantPatches(int width, int height, uint8_t* y, int y_stride, uint8_t* u,
                         int u_stride, uint8_t* v, int v_stride);

}  // namespace sim
