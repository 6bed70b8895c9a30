#pragma once
// A picture that costs an encoder and a decoder what a phone camera's does: a textured scene
// that sways like a hand-held camera, a detailed object crossing it, and sensor noise that
// changes every picture. The quadrant colours of the test picture stay as flat patches on the
// probe points (ProbeX, ProbeY), so whoever checks them can use either picture.

#include <cstdint>
#include <vector>

namespace sim {

enum class PictureKind { kCamera, kTest };

class CameraPicture {
 public:
  // Draws the picture at time `seconds` into 8-bit 4:2:0 planes (limited-range BT.601).
  // Width and height must be even. The scene is built on the first call for a size.
  void Draw(double seconds, int width, int height, uint8_t* y, int y_stride, uint8_t* u,
            int u_stride, uint8_t* v, int v_stride);

 private:
  void Build(int width, int height);

  int width_ = 0, height_ = 0;
  int pad_ = 0;           // the scene is this much larger than the picture on every side
  int scene_stride_ = 0;  // luma; chroma uses half
  std::vector<uint8_t> scene_y_, scene_u_, scene_v_;
  std::vector<int8_t> noise_;  // more than one picture's worth; read from a moving start
  uint32_t frame_ = 0;
};

// Draws the chosen picture; `camera` keeps the camera picture's scene between calls.
void DrawPicture(PictureKind kind, CameraPicture* camera, double seconds, int width, int height,
                 uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v, int v_stride);

}  // namespace sim
