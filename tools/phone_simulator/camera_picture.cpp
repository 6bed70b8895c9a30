#include "tools/phone_simulator/camera_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tools/phone_simulator/test_picture.h"

namespace sim {

namespace {

// Small fast generator; the scene only has to look random, the same on every run.
struct Random {
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  int Below(int n) { return n > 0 ? int(Next() % uint32_t(n)) : 0; }
};

uint8_t Clamp(int v, int lo, int hi) { return uint8_t(v < lo ? lo : v > hi ? hi : v); }

// Rectangles of many sizes and levels over a lit gradient, with fine grain: the edges and
// texture a room or a face has, which is what the encoder spends its bits on.
void BuildPlane(std::vector<uint8_t>* plane, int width, int height, int centre, int spread,
                int grain, uint32_t seed) {
  plane->assign(size_t(width) * height, 0);
  std::vector<int> level(size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      level[size_t(y) * width + x] =
          centre + int(spread * 0.4 * std::sin(x * 6.0 / width) * std::cos(y * 4.0 / height));
    }
  }
  Random random{seed};
  const int shapes = std::max(8, width * height / 12000);
  for (int i = 0; i < shapes; ++i) {
    const int w = 2 + random.Below(std::max(2, width / 10));
    const int h = 2 + random.Below(std::max(2, height / 10));
    const int x0 = random.Below(width - 1), y0 = random.Below(height - 1);
    const int value = centre + random.Below(2 * spread + 1) - spread;
    const bool striped = random.Below(4) == 0;  // fabric, blinds, keyboards
    for (int y = y0; y < std::min(height, y0 + h); ++y) {
      int* row = &level[size_t(y) * width];
      for (int x = x0; x < std::min(width, x0 + w); ++x) {
        row[x] = striped && ((x + y) & 4) ? value - spread / 3 : value;
      }
    }
  }
  for (size_t i = 0; i < level.size(); ++i) {
    (*plane)[i] = Clamp(level[i] + random.Below(2 * grain + 1) - grain, 16, 235);
  }
}

// Adds sensor noise to `count` samples, keeping the limited range.
void AddNoise(uint8_t* row, const int8_t* noise, int count) {
  for (int x = 0; x < count; ++x) {
    const int v = row[x] + noise[x];
    row[x] = uint8_t(v < 16 ? 16 : v > 235 ? 235 : v);
  }
}

}  // namespace

void CameraPicture::Build(int width, int height) {
  width_ = width;
  height_ = height;
  pad_ = std::max(16, (width / 10) & ~1);
  scene_stride_ = width + 2 * pad_;
  const int scene_height = height + 2 * pad_;
  BuildPlane(&scene_y_, scene_stride_, scene_height, 120, 90, 10, 0x9E3779B9u);
  BuildPlane(&scene_u_, scene_stride_ / 2, scene_height / 2, 128, 40, 2, 0x85EBCA6Bu);
  BuildPlane(&scene_v_, scene_stride_ / 2, scene_height / 2, 128, 40, 2, 0xC2B2AE35u);

  // Roughly Gaussian (sum of three uniform values), about 2.5 levels of spread.
  Random random{0x27D4EB2Fu};
  noise_.resize(size_t(width) * height + 65536);
  for (int8_t& n : noise_) n = int8_t(random.Below(5) + random.Below(5) + random.Below(5) - 6);
  frame_ = 0;
}

void CameraPicture::Draw(double seconds, int width, int height, uint8_t* y, int y_stride,
                         uint8_t* u, int u_stride, uint8_t* v, int v_stride) {
  if (width < 2 || height < 2) return;
  if (width != width_ || height != height_) Build(width, height);
  const int cw = width / 2, ch = height / 2;
  const int chroma_stride = scene_stride_ / 2;

  // The hand-held sway: a slow pan of up to nine tenths of the margin each way.
  const int ox = (pad_ + int(pad_ * 0.9 * std::sin(seconds * 0.9))) & ~1;
  const int oy = (pad_ + int(pad_ * 0.9 * std::sin(seconds * 0.6 + 1.0))) & ~1;
  for (int r = 0; r < height; ++r) {
    std::memcpy(y + r * y_stride, &scene_y_[size_t(r + oy) * scene_stride_ + ox], width);
  }
  for (int r = 0; r < ch; ++r) {
    const size_t at = size_t(r + oy / 2) * chroma_stride + ox / 2;
    std::memcpy(u + r * u_stride, &scene_u_[at], cw);
    std::memcpy(v + r * v_stride, &scene_v_[at], cw);
  }

  // Something crossing the scene against the pan, once every three seconds: a piece of the
  // scene from elsewhere, so it carries the same detail.
  const int ow = (width / 5) & ~1, oh = (height / 4) & ~1;
  const int travel = width - ow;
  const int mx = int(std::fmod(seconds / 3.0, 1.0) * travel) & ~1;
  const int my = (height / 2 - oh / 2 + int(height / 8 * std::sin(seconds * 2.0))) & ~1;
  for (int r = 0; r < oh; ++r) {
    std::memcpy(y + (my + r) * y_stride + mx, &scene_y_[size_t(r) * scene_stride_], ow);
  }
  for (int r = 0; r < oh / 2; ++r) {
    std::memcpy(u + (my / 2 + r) * u_stride + mx / 2, &scene_u_[size_t(r) * chroma_stride], ow / 2);
    std::memcpy(v + (my / 2 + r) * v_stride + mx / 2, &scene_v_[size_t(r) * chroma_stride], ow / 2);
  }

  // Fresh noise every picture: read the noise table from a start that moves by an odd amount.
  ++frame_;
  const size_t start = (size_t(frame_) * 40503u) % 65536u;
  for (int r = 0; r < height; ++r) {
    AddNoise(y + r * y_stride, &noise_[start + size_t(r) * width], width);
  }
  for (int r = 0; r < ch; ++r) {
    // Chroma noise is weaker on a phone; every other sample is enough.
    AddNoise(u + r * u_stride, &noise_[start + size_t(r) * cw * 2], cw);
    AddNoise(v + r * v_stride, &noise_[start + size_t(r) * cw * 2 + 1], cw);
  }

  DrawQuadrantPatches(width, height, y, y_stride, u, u_stride, v, v_stride);
}

void DrawPicture(PictureKind kind, CameraPicture* camera, double seconds, int width, int height,
                 uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v, int v_stride) {
  if (kind == PictureKind::kTest) {
    DrawTestPicture(seconds, width, height, y, y_stride, u, u_stride, v, v_stride);
    return;
  }
  camera->Draw(seconds, width, height, y, y_stride, u, u_stride, v, v_stride);
}

}  // namespace sim
