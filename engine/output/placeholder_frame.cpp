#include "engine/output/placeholder_frame.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "engine/output/camera_output.h"
#include "engine/output/gif_decoder.h"
#include "engine/output/output_format.h"
#include "engine/resources/engine_resources.h"
#include "platform/clock.h"

namespace {

// Shared by every output of the process: which picture frame comes next, and when the last
// placeholder was drawn.
std::atomic<uint32_t> g_placeholder_frame_counter{0};
std::atomic<double> g_last_placeholder_time{0.0};

constexpr double kPlaceholderPeriod = 0.1;
constexpr platform::Rgb kBlack{0, 0, 0};
constexpr platform::Rgb kTextColour{250, 250, 250};
constexpr int kPictureAboveCentre = 100;
constexpr int kTextBandRows = 50;

// Blank frame colours: green, as RGB24 bytes (blue, green, red), YUY2 (Y U Y V), I420 planes
// with the YUY2 values, ARGB32 bytes (alpha, red, green, blue).
constexpr uint8_t kBlankBgr[3] = {0x00, 0xB1, 0x40};
constexpr uint32_t kBlankYuy2 = 0x306F656F;
constexpr uint8_t kBlankY = 0x6F, kBlankU = 0x65, kBlankV = 0x30;
constexpr uint8_t kBlankArgb[4] = {0xFF, 0x40, 0xB1, 0x00};

AVPixelFormat ScalerFormat(uint32_t format) {
  switch (format) {
    case kOutputYuy2: return AV_PIX_FMT_YUYV422;
    case kOutputI420: return AV_PIX_FMT_YUV420P;
    default: return AV_PIX_FMT_ARGB;
  }
}

// YUY2 and I420 are always top row first; RGB24 and ARGB32 follow the sign of the height.
bool OutputTopFirst(uint32_t format, int32_t height) {
  return format == kOutputYuy2 || format == kOutputI420 || height > 0;
}

// The output size and format as one consistent set, or false when it cannot be drawn.
struct OutputShape {
  int32_t width, height, rows;
  uint32_t format;
};
bool ReadShape(const CameraOutput& output, OutputShape* shape) {
  shape->width = output.width();
  shape->height = output.height();
  shape->format = output.format();
  // Read without the format lock: a torn read must still describe a picture that fits.
  if (!CameraOutput::FitsFrameBuffer(shape->width, shape->height, shape->format)) return false;
  shape->rows = std::abs(shape->height);
  return true;
}

// The surface is made for the output: for RGB24 its rows are already in the output's order.
bool EnsureSurface(PlaceholderState& state, const OutputShape& shape) {
  if (state.surface.pixels() != nullptr && state.surface_width == shape.width &&
      state.surface_height == shape.height && state.surface_format == shape.format) {
    return true;
  }
  const int32_t bitmap_height = shape.format == kOutputRgb24 ? -shape.height : shape.height;
  if (!state.surface.CreateBitmap(shape.width, bitmap_height)) return false;
  state.surface_width = shape.width;
  state.surface_height = shape.height;
  state.surface_format = shape.format;
  return true;
}

// Room for one picture of the shape in the placeholder's own buffer (4 bytes a pixel covers
// every format); nullptr when it cannot be had.
uint8_t* PictureBuffer(PlaceholderState& state, const OutputShape& shape) {
  const size_t bytes = static_cast<size_t>(shape.width) * shape.rows * 4;
  if (state.picture.size() < bytes) {
    try {
      state.picture.resize(bytes);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return state.picture.data();
}

// Converts the surface into the placeholder's buffer in the output's format, in the output's
// row order.
uint32_t ConvertSurface(PlaceholderState& state, const OutputShape& shape) {
  const int W = shape.width, A = shape.rows;
  state.scaler = sws_getCachedContext(state.scaler, W, A, AV_PIX_FMT_BGR24, W, A,
                                      ScalerFormat(shape.format), SWS_FAST_BILINEAR, nullptr,
                                      nullptr, nullptr);
  if (state.scaler == nullptr) return 0;
  const bool flip = state.surface.top_down() != OutputTopFirst(shape.format, shape.height);
  const uint8_t* source[4] = {state.surface.pixels()};
  int source_pitch[4] = {W * 3};
  if (flip) {
    source[0] += static_cast<size_t>(A - 1) * W * 3;
    source_pitch[0] = -W * 3;
  }
  uint8_t* target = PictureBuffer(state, shape);
  if (target == nullptr) return 0;
  uint8_t* planes[4] = {target};
  int pitches[4] = {};
  uint32_t size = 0;
  const size_t luma = static_cast<size_t>(W) * A;
  switch (shape.format) {
    case kOutputYuy2:
      pitches[0] = W * 2;
      size = static_cast<uint32_t>(luma * 2);
      break;
    case kOutputI420:
      planes[1] = target + luma;
      planes[2] = target + luma * 5 / 4;
      pitches[0] = W;
      pitches[1] = pitches[2] = W / 2;
      size = static_cast<uint32_t>(luma * 3 / 2);
      break;
    default:
      pitches[0] = W * 4;
      size = static_cast<uint32_t>(luma * 4);
      break;
  }
  sws_scale(state.scaler, source, source_pitch, 0, A, planes, pitches);
  return size;
}

void FillBlank(uint8_t* p, const OutputShape& shape, uint32_t* size) {
  const size_t W = shape.width, A = shape.rows;
  switch (shape.format) {
    case kOutputRgb24:
      for (size_t x = 0; x < W; ++x) std::memcpy(p + 3 * x, kBlankBgr, 3);
      for (size_t y = 1; y < A; ++y) std::memcpy(p + y * W * 3, p, W * 3);
      *size = static_cast<uint32_t>(A * W * 3);
      break;
    case kOutputYuy2:
      for (size_t k = 0; k < W * A * 2 / 4; ++k) std::memcpy(p + 4 * k, &kBlankYuy2, 4);
      *size = static_cast<uint32_t>(W * A * 2);
      break;
    case kOutputI420:
      std::memset(p, kBlankY, W * A);
      std::memset(p + W * A, kBlankU, W * A / 4);
      std::memset(p + W * A * 5 / 4, kBlankV, W * A / 4);
      *size = static_cast<uint32_t>(W * A * 3 / 2);
      break;
    default:
      for (size_t k = 0; k < W * A; ++k) std::memcpy(p + 4 * k, kBlankArgb, 4);
      *size = static_cast<uint32_t>(W * A * 4);
      break;
  }
}

}  // namespace

PlaceholderState::~PlaceholderState() { sws_freeContext(scaler); }

void LoadPlaceholderPicture(CameraOutput& output) {
  PlaceholderState& state = output.placeholder();
  state.frames.clear();
  const EngineResource gif = FindEngineResource(kPlaceholderPictureResource);
  int end_ms = 0;
  for (GifFrame& decoded : DecodeGif(gif.data, gif.size)) {
    PlaceholderFrame frame;
    frame.width = decoded.width;
    frame.height = decoded.height;
    frame.pitch = decoded.width * 4;
    frame.pixels = std::move(decoded.pixels);
    for (size_t i = 0; i + 3 < frame.pixels.size(); i += 4) std::swap(frame.pixels[i], frame.pixels[i + 2]);
    end_ms += decoded.delay_ms;
    frame.display_end_ms = end_ms;
    state.frames.push_back(std::move(frame));
  }
}

void FreePlaceholderPicture(CameraOutput& output) {
  PlaceholderState& state = output.placeholder();
  state.frames.clear();
  state.frames.shrink_to_fit();
  state.surface.CreateBitmap(0, 0);
  state.surface_width = state.surface_height = 0;
  state.picture.clear();
  state.picture.shrink_to_fit();
  sws_freeContext(state.scaler);
  state.scaler = nullptr;
}

void DrawPlaceholderPicture(CameraOutput& output) {
  PlaceholderState& state = output.placeholder();
  OutputShape shape;
  if (!ReadShape(output, &shape) || !EnsureSurface(state, shape)) return;
  const int W = shape.width, A = shape.rows;
  platform::DrawingSurface& surface = state.surface;
  surface.FillRectangle(0, 0, W, A, kBlack);
  // Frames advance by one per drawn placeholder, whatever their delays.
  if (!state.frames.empty()) {
    const uint32_t n = g_placeholder_frame_counter.fetch_add(1) % state.frames.size();
    const PlaceholderFrame& frame = state.frames[n];
    surface.SetDIBitsToDevice(W / 2 - frame.width / 2, A / 2 - kPictureAboveCentre, frame.width,
                              frame.height, frame.pixels.data(), frame.pitch);
  }
  surface.SetTextColor(kTextColour);
  surface.SetBkColor(kBlack);
  surface.DrawCenteredText(kPlaceholderText, 0, A / 2, W, A / 2 + kTextBandRows);

  if (shape.format == kOutputRgb24) {
    output.WriteFrame(surface.pixels(), static_cast<uint32_t>(A) * W * 3);
    return;
  }
  const uint32_t size = ConvertSurface(state, shape);
  if (size != 0) output.WriteFrame(state.picture.data(), size);
}

int PlaceholderWaitMs(double now, double last) {
  const double wait = kPlaceholderPeriod - (now - last);
  return wait > 0.001 ? static_cast<int>(wait * 1000) : 0;
}

void DrawPlaceholderFrame(CameraOutput& output) {
  DrawPlaceholderPicture(output);
  const double now = MonotonicSeconds();
  const int wait_ms = PlaceholderWaitMs(now, g_last_placeholder_time.load());
  if (wait_ms > 0) platform::SleepMilliseconds(wait_ms);
  g_last_placeholder_time.store(now);
}

void WriteBlankFrame(CameraOutput& output) {
  PlaceholderState& state = output.placeholder();
  OutputShape shape;
  if (!ReadShape(output, &shape)) return;
  // Written once per change of format or size; 1 + format names the blank last written.
  const int written = static_cast<int>(shape.format) + 1;
  if (output.blank_state != written || state.blank_width != shape.width ||
      state.blank_height != shape.height) {
    uint8_t* pixels = PictureBuffer(state, shape);
    if (pixels == nullptr) return;
    output.blank_state = written;
    state.blank_width = shape.width;
    state.blank_height = shape.height;
    uint32_t size = 0;
    FillBlank(pixels, shape, &size);
    output.WriteFrame(pixels, size);
    output.ResetFrameEvent();
    return;
  }
  // Nothing changed here: follow what the camera device asks for.
  CameraOutput::DeviceStatus status;
  if (output.has_device() && output.ReadDeviceStatus(&status)) {
    const uint32_t format = status.format_flag ? kOutputYuy2 : kOutputRgb24;
    int32_t height = static_cast<int32_t>(status.height);
    // As for pictures: a legacy device's RGB24 rows come bottom row first.
    if (output.is_legacy_device() && format == kOutputRgb24 && height != INT32_MIN) height = -height;
    const int32_t width = static_cast<int32_t>(status.width);
    if (width != shape.width || height != shape.height || format != shape.format) {
      output.ApplyFormat(output.frame_rate(), width, height, format);
      if (width != shape.width || height != shape.height) output.blank_state = 0;
    }
  }
  output.ResetFrameEvent();
}
