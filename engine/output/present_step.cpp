#include "engine/output/present_step.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "engine/base/host_events.h"
#include "engine/base/diagnostic_log.h"
#include "engine/media/frame_pool.h"
#include "engine/output/camera_output.h"
#include "engine/output/channel_layout.h"
#include "engine/output/output_format.h"
#include "engine/preview/preview_image.h"
#include "platform/clock.h"

namespace {

constexpr int kFormatLockWaitMs = 1000;

// Where the fitted picture goes inside the output: C x rows at column X, row Y.
struct Fit {
  int64_t columns = 0;
  int64_t rows = 0;
  int64_t x = 0;
  int64_t y = 0;
};

Fit FitPicture(int64_t w, int64_t h, int64_t W, int64_t R, uint32_t format) {
  Fit f{W, R, 0, 0};
  if (format == kOutputI420 || w <= 0 || h <= 0 || W <= 0 || R <= 0) return f;
  if (w + 2 < (h * W) / R) {  // narrower than the output: pillar-box
    f.columns = ((R * w) / h) / 8 * 8;
    f.x = (W - f.columns) / 2;
  } else if (h + 2 < (R * w) / W) {  // wider: letter-box
    f.rows = std::llabs((h * W) / w);
    f.y = (R - f.rows) / 2;
  }
  // YUY2 pixels pair up on a shared U and V: an odd first column would swap them.
  if (format == kOutputYuy2) f.x &= ~int64_t{1};
  return f;
}

// Destination planes of one conversion, as byte offsets into the pixel area, plus the value
// of the size field. `lowest`/`highest` bound every byte the scaler may touch.
struct Layout {
  int planes = 1;
  int64_t offset[3] = {};
  int64_t pitch[3] = {};
  int64_t size = 0;
  int64_t lowest = 0;
  int64_t highest = 0;
};

// Byte range [low, high) covered by `rows` rows of `row_bytes` starting at `offset`.
void Extend(Layout& l, bool first, int64_t offset, int64_t pitch, int64_t rows, int64_t row_bytes) {
  int64_t last_row = offset + (rows - 1) * pitch;
  int64_t low = std::min(offset, last_row);
  int64_t high = std::max(offset, last_row) + row_bytes;
  l.lowest = first ? low : std::min(l.lowest, low);
  l.highest = first ? high : std::max(l.highest, high);
}

Layout DestinationLayout(uint32_t format, int64_t W, int64_t H, const Fit& f) {
  const int64_t R = std::llabs(H);
  Layout l;
  switch (format) {
    case kOutputRgb24:
    case kOutputArgb32: {
      const int64_t bpp = format == kOutputRgb24 ? 3 : 4;
      if (H > 0) {
        l.offset[0] = (f.y * W + f.x) * bpp;
        l.pitch[0] = W * bpp;
      } else {  // bottom row first
        l.offset[0] = ((R - 1 - f.y) * W + f.x) * bpp;
        l.pitch[0] = -W * bpp;
      }
      l.size = format == kOutputRgb24 ? R * W * 3 : f.rows * f.columns * 4;
      Extend(l, true, l.offset[0], l.pitch[0], f.rows, f.columns * bpp);
      break;
    }
    case kOutputYuy2:
      l.offset[0] = (f.y * W + f.x) * 2;
      l.pitch[0] = W * 2;
      l.size = std::max<int64_t>(0, W * H * 2);
      // The scaler writes whole 2-pixel groups.
      Extend(l, true, l.offset[0], l.pitch[0], f.rows, (f.columns + 1) / 2 * 4);
      break;
    default: {  // I420, always the full output
      l.planes = 3;
      l.offset[0] = 0;
      l.offset[1] = W * R;
      l.offset[2] = W * R * 5 / 4;
      l.pitch[0] = W;
      l.pitch[1] = l.pitch[2] = W / 2;
      l.size = W * R * 3 / 2;
      const int64_t chroma_rows = (f.rows + 1) / 2;
      const int64_t chroma_bytes = (f.columns + 1) / 2;
      Extend(l, true, l.offset[0], l.pitch[0], f.rows, f.columns);
      Extend(l, false, l.offset[1], l.pitch[1], chroma_rows, chroma_bytes);
      Extend(l, false, l.offset[2], l.pitch[2], chroma_rows, chroma_bytes);
      break;
    }
  }
  return l;
}

bool FitsPixelArea(const Layout& l) {
  const int64_t area = static_cast<int64_t>(channel::kPixelBytes);
  return l.size <= area && l.lowest >= 0 && l.highest <= area;
}

// Picks the buffer to write; -1 when there is none.
int ChooseChannelBuffer(const CameraOutput& output) {
  FrameBufferView b0 = output.buffer(0);
  FrameBufferView b1 = output.buffer(1);
  if (b0.ready() == 0) return 0;
  if (b1.ready() == 0) return 1;
  return b1.time() <= b0.time() ? 1 : 0;
}

int ChooseStagingBuffer(CameraOutput& output) {
  if (!output.LockFormat(kFormatLockWaitMs)) {
    RecordDiagnostic("s", 603);
    return -1;
  }
  int chosen = -1;
  if (output.buffer(0).ready() == 0) {
    chosen = 0;
  } else if (output.buffer(1).ready() == 0) {
    chosen = 1;
  }
  output.UnlockFormat();
  return chosen;
}

// Two decode threads may hold the preview flag for a moment while it moves between instances.
std::mutex g_preview_writer;

// Converts the picture into the preview image when the renderer has taken the previous one.
void HandToPreview(PictureConverter& converter, const AVFrame* picture) {
  PreviewImage& image = ProcessPreviewImage();
  if (image.ready.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> writer(g_preview_writer, std::try_to_lock);
  if (!writer.owns_lock() || image.ready.load(std::memory_order_acquire)) return;
  int width = picture->width;
  int height = picture->height;
  if (width == 3840) {  // halve 4K so it fits the preview image
    width = 1920;
    height /= 2;
  }
  if (width <= 0 || height <= 0 ||
      static_cast<int64_t>(width) * height * 4 > static_cast<int64_t>(PreviewImage::kBytes)) {
    return;
  }
  if (!image.EnsureAllocated()) return;
  PictureConverter::Target target;
  target.format = PictureConverter::kPreviewBgra;
  target.width = width;
  target.height = height;
  target.plane[0] = image.pixels;
  target.pitch[0] = width * 4;
  if (!converter.Convert(*picture, target)) return;
  image.width = width;
  image.height = height;
  image.ready.store(true, std::memory_order_release);
}

// Where the picture goes in the output as it stands; false when nothing can be written.
struct Placement {
  int64_t width = 0, height = 0;  // the output's (height signed)
  uint32_t format = 0;
  Fit fit;
  Layout layout;
};

bool Place(const AVFrame& picture, const CameraOutput& output, Placement* p) {
  p->width = output.width();
  p->height = output.height();
  p->format = output.format();
  if (p->height == 0 || p->width <= 0 || !IsValidOutputFormat(p->format)) return false;
  p->fit = FitPicture(picture.width, picture.height, p->width, std::llabs(p->height), p->format);
  p->layout = DestinationLayout(p->format, p->width, p->height, p->fit);
  // A format the buffer cannot hold is refused by the output; never trust that here.
  return FitsPixelArea(p->layout);
}

PictureConverter::Target TargetIn(const FrameBufferView& buffer, const Placement& p) {
  PictureConverter::Target target;
  target.format = p.format;
  target.width = static_cast<int>(p.fit.columns);
  target.height = static_cast<int>(p.fit.rows);
  for (int i = 0; i < p.layout.planes; ++i) {
    target.plane[i] = buffer.pixels() + p.layout.offset[i];
    target.pitch[i] = static_cast<int>(p.layout.pitch[i]);
  }
  return target;
}

void Publish(CameraOutput& output, const FrameBufferView& buffer, uint32_t size, FrameTag tag) {
  buffer.set_size(size);
  buffer.set_time(tag.value());
  buffer.set_ready(1);
  output.SignalFrameEvent();
}

bool SameRows(const PictureConverter::RowJob& a, const PictureConverter::RowJob& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.plane[i] != b.plane[i] || a.pitch[i] != b.pitch[i]) return false;
  }
  return a.width == b.width && a.height == b.height && a.matrix == b.matrix &&
         a.swapped == b.swapped;
}

}  // namespace

void PresentStep::RowsDecoded(const AVFrame& picture, int rows, CameraOutput& output) {
  if (rows_ == Rows::kRefused) return;
  if (rows_ == Rows::kNone) {
    if (!StartBands(picture, output)) {
      rows_ = Rows::kRefused;
      return;
    }
    rows_ = Rows::kConverting;
  }
  bands_.RowsReady(rows);
}

void PresentStep::RowsRefused(int reason) {
  if (rows_ != Rows::kNone) return;
  rows_ = Rows::kRefused;
  rows_reason_ = reason;
}

bool PresentStep::StartBands(const AVFrame& picture, CameraOutput& output) {
  if (int64_t{picture.width} * picture.height < band_min_pixels_) {
    rows_reason_ = kSmall;
    return false;
  }
  rows_reason_ = kNoBuffer;
  if (!bands_.Start()) return false;
  // Only to choose the buffer: the rows are converted without it.
  std::unique_lock<std::mutex> buffers = output.HoldBuffers();
  Placement place;
  if (!Place(picture, output, &place)) return false;
  if (place.fit.columns != picture.width || place.fit.rows != picture.height) {
    rows_reason_ = kScaled;
    return false;
  }
  const int destination =
      output.has_channel() ? ChooseChannelBuffer(output) : ChooseStagingBuffer(output);
  if (destination < 0) return false;
  if (!PictureConverter::PrepareRows(picture, TargetIn(output.buffer(destination), place),
                                     &band_job_)) {
    rows_reason_ = kNotByRows;
    return false;
  }
  band_buffer_ = {destination, output.buffers_generation(), place.width, place.height,
                  place.format, static_cast<uint32_t>(place.layout.size)};
  output.BeginUnheldWrite(destination);
  buffers.unlock();
  bands_.Begin(band_job_);
  return true;
}

void PresentStep::EndBands(CameraOutput& output) {
  bands_.Abandon();
  std::unique_lock<std::mutex> buffers = output.HoldBuffers();
  output.EndUnheldWrite();
}

bool PresentStep::PublishBands(const AVFrame& picture, FrameTag tag, CameraOutput& output) {
  // The picture out of the decoder shares the rows' planes unless the decoder held it back,
  // cropped it or concealed damage after the rows were handed over.
  PictureConverter::RowJob decoded;
  const bool same = (picture.flags & AV_FRAME_FLAG_CORRUPT) == 0 &&
                    picture.decode_error_flags == 0 &&
                    PictureConverter::PrepareRows(picture, band_job_.target, &decoded) &&
                    SameRows(decoded, band_job_);
  if (!same) {
    EndBands(output);
    rows_reason_ = kOtherPicture;
    return false;
  }
  const bool converted = bands_.Finish();
  std::unique_lock<std::mutex> buffers = output.HoldBuffers();
  output.EndUnheldWrite();  // blanks the buffer if it was cleared meanwhile
  if (!converted) {
    rows_reason_ = kOtherPicture;
    return false;
  }
  const BandBuffer& b = band_buffer_;
  if (output.buffers_generation() != b.generation || output.width() != b.width ||
      output.height() != b.height || output.format() != b.format) {
    rows_reason_ = kChanged;
    return false;
  }
  Publish(output, output.buffer(b.index), b.size, tag);
  return true;
}

void PresentStep::PresentWhole(const AVFrame& picture, FrameTag tag, CameraOutput& output) {
  std::unique_lock<std::mutex> buffers = output.HoldBuffers();
  Placement place;
  if (!Place(picture, output, &place)) return;
  const int destination =
      output.has_channel() ? ChooseChannelBuffer(output) : ChooseStagingBuffer(output);
  if (destination < 0) return;
  FrameBufferView buffer = output.buffer(destination);
  // A picture format nothing can read publishes nothing.
  if (converter_.Convert(picture, TargetIn(buffer, place))) {
    Publish(output, buffer, static_cast<uint32_t>(place.layout.size), tag);
  }
}

void PresentStep::CountPath(int path, const AVFrame& picture, const CameraOutput& output) {
  const Kind kind{picture.width, picture.height, output.width(), output.height(), output.format()};
  if (!(kind == kind_)) {
    if (counts_.bands + counts_.whole > 0) {
      RecordFormattedDiagnostic(812, "vp.%dx%d.%lldx%lld.%u.B%uW%uR%d", kind_.width, kind_.height,
                                static_cast<long long>(kind_.output_width),
                                static_cast<long long>(kind_.output_height), kind_.format,
                                counts_.bands, counts_.whole, counts_.last_reason);
    }
    kind_ = kind;
    counts_ = {};
  }
  counts_.last_path = path;
  if (path == kBands) {
    ++counts_.bands;
  } else {
    ++counts_.whole;
    counts_.last_reason = path;
  }
}

void PresentStep::Present(bool failed, FramePool& pool, CameraOutput& output, bool preview_flag,
                          HostEvents* host_events, Timing& timing) {
  const Rows rows = rows_;
  rows_ = Rows::kNone;
  const bool banding = rows == Rows::kConverting;
  if (failed) {
    if (banding) EndBands(output);
    output.Clear();
    return;
  }
  FrameTag tag;
  AVFrame* picture = pool.TakeReady(&tag);
  if (picture == nullptr) {
    if (banding) EndBands(output);
    return;
  }
  timing.decode_time = MonotonicSeconds() - timing.packet_taken;
  if (output.height() == 0 || !IsValidOutputFormat(output.format())) {
    if (output.height() != 0) RecordDiagnostic("qc", 808);
    if (banding) EndBands(output);
    pool.Release(picture);
    return;
  }

  const int w = picture->width;
  const int h = picture->height;
  const bool has_picture = w > 0 && h > 0 && picture->data[0] != nullptr;
  int path = rows == Rows::kNone ? kOtherPicture : rows_reason_;
  if (banding && PublishBands(*picture, tag, output)) {
    path = kBands;
  } else {
    if (banding) path = rows_reason_;
    if (has_picture) PresentWhole(*picture, tag, output);
  }
  if (has_picture) CountPath(path, *picture, output);

  if (preview_flag && has_picture) HandToPreview(preview_converter_, picture);

  if (host_events != nullptr) host_events->ReportVideoSize(w, h);

  pool.Release(picture);
  timing.present_time =
      static_cast<float>(MonotonicSeconds() - timing.packet_taken - timing.decode_time);
}
