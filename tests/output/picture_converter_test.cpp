// The fast conversion path against swscale's picture of the same input, and the colour meaning
// (matrix, range) of the stream kept on both paths.
#include "engine/output/picture_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "engine/output/output_format.h"

namespace {

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

Frame MakeFrame(int w, int h, AVPixelFormat format, AVColorSpace space, AVColorRange range) {
  Frame f(av_frame_alloc());
  f->width = w;
  f->height = h;
  f->format = format;
  f->colorspace = space;
  f->color_range = range;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  return f;
}

// Smooth detail in all three planes, like a camera picture without its noise: the two
// scalers may round and filter a little differently, never by much on such content.
Frame TexturedFrame(int w, int h, AVColorSpace space, AVColorRange range) {
  Frame f = MakeFrame(w, h, AV_PIX_FMT_YUV420P, space, range);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double v = 128 + 80 * std::sin(x * 0.031) * std::cos(y * 0.027);
      f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(v);
    }
  }
  for (int y = 0; y < (h + 1) / 2; ++y) {
    for (int x = 0; x < (w + 1) / 2; ++x) {
      f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(128 + 50 * std::sin(x * 0.05 + y * 0.02));
      f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(128 + 50 * std::cos(x * 0.03 - y * 0.04));
    }
  }
  return f;
}

Frame FlatFrame(int w, int h, uint8_t y, uint8_t u, uint8_t v, AVColorSpace space,
                AVColorRange range) {
  Frame f = MakeFrame(w, h, AV_PIX_FMT_YUV420P, space, range);
  for (int row = 0; row < h; ++row) std::memset(f->data[0] + row * f->linesize[0], y, w);
  for (int row = 0; row < (h + 1) / 2; ++row) {
    std::memset(f->data[1] + row * f->linesize[1], u, (w + 1) / 2);
    std::memset(f->data[2] + row * f->linesize[2], v, (w + 1) / 2);
  }
  return f;
}

// A destination picture of one output format, top row first or (packed RGB) bottom row first.
struct Picture {
  uint32_t format;
  int width, height;
  bool bottom_up;
  std::vector<uint8_t> bytes;
  PictureConverter::Target target;

  Picture(uint32_t f, int w, int h, bool flip) : format(f), width(w), height(h), bottom_up(flip) {
    const int bpp = f == kOutputRgb24 ? 3 : (f == kOutputArgb32 || f == PictureConverter::kPreviewBgra) ? 4 : 2;
    target.format = f;
    target.width = w;
    target.height = h;
    if (f == kOutputI420) {
      bytes.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
      target.plane[0] = bytes.data();
      target.plane[1] = bytes.data() + w * h;
      target.plane[2] = bytes.data() + w * h * 5 / 4;
      target.pitch[0] = w;
      target.pitch[1] = target.pitch[2] = w / 2;
      return;
    }
    bytes.assign(static_cast<size_t>(w) * h * bpp, 0);
    target.plane[0] = bytes.data() + (flip ? (h - 1) * w * bpp : 0);
    target.pitch[0] = flip ? -w * bpp : w * bpp;
  }
};

struct Difference {
  double mean = 0;
  int p99 = 0;
};

Difference Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<int> histogram(256, 0);
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int(a[i]) - int(b[i]));
    ++histogram[d];
    sum += d;
  }
  Difference out;
  out.mean = sum / a.size();
  size_t seen = 0;
  for (int d = 0; d < 256; ++d) {
    seen += histogram[d];
    if (seen >= a.size() * 99 / 100) {
      out.p99 = d;
      break;
    }
  }
  return out;
}

struct Case {
  const char* name;
  uint32_t format;
  int width, height;  // output; the source is 640 x 360
  bool bottom_up;
  AVColorSpace space;
  AVColorRange range;
};

// Both scalers round and filter a little differently (most in scaled pictures, where each
// interpolates chroma its own way); a wrong matrix, range, byte order or row order is far off.
constexpr double kMeanTolerance = 3.0;
constexpr int kP99Tolerance = 12;

class ConverterMatchesScaler : public testing::TestWithParam<Case> {};

// Every picture of a run: the converter times its two ways in turn on the first pictures of a
// kind and then keeps the faster, and each picture must be right whichever way made it.
TEST_P(ConverterMatchesScaler, WithinASmallTolerance) {
  const Case& c = GetParam();
  Frame frame = TexturedFrame(640, 360, c.space, c.range);
  Picture fast(c.format, c.width, c.height, c.bottom_up);
  Picture reference(c.format, c.width, c.height, c.bottom_up);
  PictureConverter converter, scaler;
  ASSERT_TRUE(scaler.ConvertWithScaler(*frame, reference.target));
  for (int picture = 0; picture < 24; ++picture) {
    std::fill(fast.bytes.begin(), fast.bytes.end(), uint8_t{0});
    ASSERT_TRUE(converter.Convert(*frame, fast.target));
    const Difference d = Compare(fast.bytes, reference.bytes);
    EXPECT_LE(d.mean, kMeanTolerance) << c.name << " picture " << picture;
    EXPECT_LE(d.p99, kP99Tolerance) << c.name << " picture " << picture;
  }
}

// The tolerance is tight enough to see a picture read with the wrong matrix or range.
TEST(PictureConverter, ToleranceSeesTheWrongMatrixOrRange) {
  struct Wrong {
    AVColorSpace space;
    AVColorRange range;
  } wrong[] = {{AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}, {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG}};
  Frame right = TexturedFrame(640, 360, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG);
  for (const Wrong& w : wrong) {
    Frame mislabelled = TexturedFrame(640, 360, w.space, w.range);
    Picture fast(kOutputRgb24, 640, 360, false);
    Picture reference(kOutputRgb24, 640, 360, false);
    PictureConverter converter, scaler;
    ASSERT_TRUE(converter.Convert(*mislabelled, fast.target));
    ASSERT_TRUE(scaler.ConvertWithScaler(*right, reference.target));
    const Difference d = Compare(fast.bytes, reference.bytes);
    std::printf("wrong colour: mean %.2f p99 %d\n", d.mean, d.p99);
    EXPECT_TRUE(d.mean > kMeanTolerance || d.p99 > kP99Tolerance);
  }
}

constexpr AVColorSpace k601 = AVCOL_SPC_SMPTE170M;
constexpr AVColorSpace k709 = AVCOL_SPC_BT709;
constexpr AVColorRange kLimited = AVCOL_RANGE_MPEG;
constexpr AVColorRange kFull = AVCOL_RANGE_JPEG;

INSTANTIATE_TEST_SUITE_P(
    Formats, ConverterMatchesScaler,
    testing::Values(Case{"yuy2", kOutputYuy2, 640, 360, false, k601, kLimited},
                    Case{"i420", kOutputI420, 640, 360, false, k601, kLimited},
                    Case{"rgb24_601", kOutputRgb24, 640, 360, false, k601, kLimited},
                    Case{"rgb24_709_bottom_up", kOutputRgb24, 640, 360, true, k709, kLimited},
                    Case{"rgb24_709_full", kOutputRgb24, 640, 360, false, k709, kFull},
                    Case{"argb_601_full", kOutputArgb32, 640, 360, false, k601, kFull},
                    Case{"argb_709_bottom_up", kOutputArgb32, 640, 360, true, k709, kLimited},
                    Case{"fitted_rgb24", kOutputRgb24, 426, 240, false, k709, kLimited},
                    Case{"fitted_argb", kOutputArgb32, 320, 180, true, k601, kLimited},
                    Case{"fitted_yuy2", kOutputYuy2, 426, 240, false, k601, kLimited},
                    Case{"fitted_i420", kOutputI420, 320, 180, false, k601, kLimited},
                    Case{"preview_bgra", PictureConverter::kPreviewBgra, 640, 360, false, k709, kLimited},
                    Case{"preview_bgra_halved", PictureConverter::kPreviewBgra, 320, 180, false, k601, kFull},
                    // libyuv does not move full range into a YUV output: swscale does it.
                    Case{"yuy2_full_range", kOutputYuy2, 640, 360, false, k601, kFull}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Known colours, each through both paths: the stream's matrix and range decide the result.
TEST(PictureConverter, KeepsTheStreamsMatrixAndRange) {
  struct Colour {
    const char* name;
    uint8_t y, u, v;
    AVColorSpace space;
    AVColorRange range;
    int r, g, b;
  } colours[] = {
      {"limited black", 16, 128, 128, k601, kLimited, 0, 0, 0},
      {"full-range 16 stays grey", 16, 128, 128, k601, kFull, 16, 16, 16},
      {"limited white", 235, 128, 128, k709, kLimited, 255, 255, 255},
      {"601 red", 81, 90, 240, k601, kLimited, 255, 0, 0},
      {"709 red", 63, 102, 240, k709, kLimited, 255, 0, 0},
      {"709 full-range green", 182, 30, 12, k709, kFull, 0, 255, 0},
  };
  constexpr int kTolerance = 6;
  for (const Colour& c : colours) {
    Frame frame = FlatFrame(64, 32, c.y, c.u, c.v, c.space, c.range);
    for (bool fast : {true, false}) {
      Picture rgb(kOutputRgb24, 64, 32, false);
      Picture argb(kOutputArgb32, 64, 32, false);
      PictureConverter converter;
      ASSERT_TRUE(fast ? converter.Convert(*frame, rgb.target)
                       : converter.ConvertWithScaler(*frame, rgb.target));
      ASSERT_TRUE(fast ? converter.Convert(*frame, argb.target)
                       : converter.ConvertWithScaler(*frame, argb.target));
      const size_t middle = 16 * 64 + 32;
      const uint8_t* bgr = &rgb.bytes[middle * 3];  // bytes blue, green, red
      const uint8_t* arg = &argb.bytes[middle * 4];  // bytes alpha, red, green, blue
      const std::string what = std::string(c.name) + (fast ? " (fast)" : " (swscale)");
      EXPECT_NEAR(bgr[2], c.r, kTolerance) << what;
      EXPECT_NEAR(bgr[1], c.g, kTolerance) << what;
      EXPECT_NEAR(bgr[0], c.b, kTolerance) << what;
      EXPECT_EQ(arg[0], 255) << what;
      EXPECT_NEAR(arg[1], c.r, kTolerance) << what;
      EXPECT_NEAR(arg[2], c.g, kTolerance) << what;
      EXPECT_NEAR(arg[3], c.b, kTolerance) << what;
    }
  }
}

TEST(PictureConverter, OtherSourceFormatsGoThroughTheScaler) {
  Frame frame = MakeFrame(64, 32, AV_PIX_FMT_YUV422P, k601, kLimited);
  for (int row = 0; row < 32; ++row) {
    std::memset(frame->data[0] + row * frame->linesize[0], 235, 64);
    std::memset(frame->data[1] + row * frame->linesize[1], 128, 32);
    std::memset(frame->data[2] + row * frame->linesize[2], 128, 32);
  }
  Picture rgb(kOutputRgb24, 64, 32, false);
  PictureConverter converter;
  ASSERT_TRUE(converter.Convert(*frame, rgb.target));
  EXPECT_NEAR(rgb.bytes[(16 * 64 + 32) * 3], 255, 6);
}

}  // namespace
