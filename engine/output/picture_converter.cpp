#include "engine/output/picture_converter.h"

#include <algorithm>
#include <cstddef>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include "engine/output/output_format.h"
#include "platform/clock.h"

namespace {

// The largest 4:2:0 picture a frame buffer's output can ask for (3840 x 2160; an ARGB32 output
// of up to 6,220,808 pixels needs less).
constexpr size_t kScratchBytes = 3840 * 2160 * 3 / 2;

AVPixelFormat ScalerFormat(uint32_t output_format) {
  switch (output_format) {
    case kOutputRgb24: return AV_PIX_FMT_BGR24;
    case kOutputYuy2: return AV_PIX_FMT_YUYV422;
    case kOutputI420: return AV_PIX_FMT_YUV420P;
    case PictureConverter::kPreviewBgra: return AV_PIX_FMT_BGRA;
    default: return AV_PIX_FMT_ARGB;
  }
}

bool FullRange(const AVFrame& picture) {
  return picture.color_range == AVCOL_RANGE_JPEG || picture.format == AV_PIX_FMT_YUVJ420P;
}

// swscale's name for the matrix; unsigned streams keep swscale's default (BT.601).
int ScalerColorspace(const AVFrame& picture) {
  switch (picture.colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    default: return SWS_CS_ITU601;
  }
}

// libyuv's matrix for the stream; `swapped` gives the one for V and U passed in each other's
// place (how libyuv writes the byte order A, R, G, B). Null when libyuv has no such matrix.
const libyuv::YuvConstants* LibyuvMatrix(const AVFrame& picture, bool swapped) {
  const bool full = FullRange(picture);
  switch (ScalerColorspace(picture)) {
    case SWS_CS_ITU601:
      if (full) return swapped ? &libyuv::kYvuJPEGConstants : &libyuv::kYuvJPEGConstants;
      return swapped ? &libyuv::kYvuI601Constants : &libyuv::kYuvI601Constants;
    case SWS_CS_ITU709:
      if (full) return swapped ? &libyuv::kYvuF709Constants : &libyuv::kYuvF709Constants;
      return swapped ? &libyuv::kYvuH709Constants : &libyuv::kYuvH709Constants;
    case SWS_CS_BT2020:
      if (full) return swapped ? &libyuv::kYvuV2020Constants : &libyuv::kYuvV2020Constants;
      return swapped ? &libyuv::kYvu2020Constants : &libyuv::kYuv2020Constants;
    default:
      return nullptr;
  }
}

// Plain 8-bit 4:2:0 planes, as libyuv reads them.
struct Planes {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int y_pitch, u_pitch, v_pitch;
  int width, height;
};

Planes SourcePlanes(const AVFrame& picture) {
  return {picture.data[0],     picture.data[1],     picture.data[2], picture.linesize[0],
          picture.linesize[1], picture.linesize[2], picture.width,   picture.height};
}

// Same-size conversion of 4:2:0 planes into the target.
bool Pack(const Planes& s, const PictureConverter::Target& t, const libyuv::YuvConstants* matrix,
          const libyuv::YuvConstants* swapped) {
  switch (t.format) {
    case kOutputRgb24:
      return libyuv::I420ToRGB24Matrix(s.y, s.y_pitch, s.u, s.u_pitch, s.v, s.v_pitch, t.plane[0],
                                       t.pitch[0], matrix, s.width, s.height) == 0;
    case kOutputArgb32:
      // libyuv's RGBA is bytes A, B, G, R; with U and V swapped it writes A, R, G, B.
      return libyuv::I420ToRGBAMatrix(s.y, s.y_pitch, s.v, s.v_pitch, s.u, s.u_pitch, t.plane[0],
                                      t.pitch[0], swapped, s.width, s.height) == 0;
    case PictureConverter::kPreviewBgra:
      // libyuv's ARGB is bytes B, G, R, A.
      return libyuv::I420ToARGBMatrix(s.y, s.y_pitch, s.u, s.u_pitch, s.v, s.v_pitch, t.plane[0],
                                      t.pitch[0], matrix, s.width, s.height) == 0;
    case kOutputYuy2:
      return libyuv::I420ToYUY2(s.y, s.y_pitch, s.u, s.u_pitch, s.v, s.v_pitch, t.plane[0],
                                t.pitch[0], s.width, s.height) == 0;
    case kOutputI420:
      return libyuv::I420Copy(s.y, s.y_pitch, s.u, s.u_pitch, s.v, s.v_pitch, t.plane[0],
                              t.pitch[0], t.plane[1], t.pitch[1], t.plane[2], t.pitch[2], s.width,
                              s.height) == 0;
    default:
      return false;
  }
}

}  // namespace

PictureConverter::~PictureConverter() {
  sws_freeContext(scaler_);
  sws_freeContext(plane_scaler_);
}

bool PictureConverter::Convert(const AVFrame& picture, const Target& target) {
  if (target.width <= 0 || target.height <= 0) return true;  // nothing to write
  RowJob job;
  if (PrepareRows(picture, target, &job)) {
    return ConvertRows(job, 0, job.height) || ConvertWithScaler(picture, target);
  }
  if (LibyuvTakes(picture, target)) return ConvertTimed(picture, target);
  return ConvertWithScaler(picture, target);
}

bool PictureConverter::PrepareRows(const AVFrame& picture, const Target& target, RowJob* job) {
  if (picture.width != target.width || picture.height != target.height) return false;
  if (!LibyuvTakes(picture, target)) return false;
  const Planes s = SourcePlanes(picture);
  job->plane[0] = s.y;
  job->plane[1] = s.u;
  job->plane[2] = s.v;
  job->pitch[0] = s.y_pitch;
  job->pitch[1] = s.u_pitch;
  job->pitch[2] = s.v_pitch;
  job->width = s.width;
  job->height = s.height;
  job->matrix = LibyuvMatrix(picture, false);
  job->swapped = LibyuvMatrix(picture, true);
  job->target = target;
  return true;
}

bool PictureConverter::ConvertRows(const RowJob& job, int first, int count) {
  if (first < 0 || count <= 0 || first + count > job.height) return count == 0;
  const int chroma = first / 2;
  const Planes s{job.plane[0] + static_cast<ptrdiff_t>(first) * job.pitch[0],
                 job.plane[1] + static_cast<ptrdiff_t>(chroma) * job.pitch[1],
                 job.plane[2] + static_cast<ptrdiff_t>(chroma) * job.pitch[2],
                 job.pitch[0], job.pitch[1], job.pitch[2], job.width, count};
  Target t = job.target;
  t.height = count;
  t.plane[0] += static_cast<ptrdiff_t>(first) * t.pitch[0];
  if (t.format == kOutputI420) {
    t.plane[1] += static_cast<ptrdiff_t>(chroma) * t.pitch[1];
    t.plane[2] += static_cast<ptrdiff_t>(chroma) * t.pitch[2];
  }
  return Pack(s, t, job.matrix, job.swapped);
}

PictureConverter::ScalerKey PictureConverter::KeyOf(const AVFrame& picture, const Target& t) {
  AVPixelFormat source_format = static_cast<AVPixelFormat>(picture.format);
  // The J format only says "full range"; the range is given to the scaler separately.
  if (source_format == AV_PIX_FMT_YUVJ420P) source_format = AV_PIX_FMT_YUV420P;
  return ScalerKey{picture.width, picture.height, source_format,       t.width,
                   t.height,      static_cast<int>(t.format), ScalerColorspace(picture),
                   FullRange(picture) ? 1 : 0};
}

bool PictureConverter::ConvertWithLibyuvFirst(const AVFrame& picture, const Target& t) {
  return ConvertWithLibyuv(picture, t) || ConvertWithScaler(picture, t);
}

bool PictureConverter::ConvertTimed(const AVFrame& picture, const Target& t) {
  const ScalerKey key = KeyOf(picture, t);
  if (!way_known_ || !(key == way_key_)) {
    way_key_ = key;
    way_known_ = true;
    way_pictures_ = 0;
    use_scaler_ = false;
  }
  // The first picture of a kind runs both ways, so all their allocations happen here, and is
  // not timed; libyuv's picture is the one kept.
  if (way_pictures_ == 0) {
    ++way_pictures_;
    if (!PrepareScaler(picture, t)) {
      way_pictures_ = 1 + 2 * kTimedRounds;  // libyuv only
    } else {
      ConvertWithScaler(picture, t);
    }
    return ConvertWithLibyuvFirst(picture, t);
  }
  const int round = way_pictures_ - 1;
  if (round >= 2 * kTimedRounds) {
    return use_scaler_ ? ConvertWithScaler(picture, t) : ConvertWithLibyuvFirst(picture, t);
  }
  // In turn, so both meet the same run of pictures and the same load.
  const bool scaler = round % 2 == 1;
  const double start = MonotonicSeconds();
  const bool converted =
      scaler ? ConvertWithScaler(picture, t) : ConvertWithLibyuvFirst(picture, t);
  const float took = static_cast<float>(MonotonicSeconds() - start);
  (scaler ? scaler_seconds_ : libyuv_seconds_)[round / 2] = took;
  ++way_pictures_;
  if (way_pictures_ - 1 == 2 * kTimedRounds) {
    // Medians, so a picture delayed by something else does not decide; libyuv unless swscale is
    // clearly faster.
    std::nth_element(libyuv_seconds_, libyuv_seconds_ + kTimedRounds / 2,
                     libyuv_seconds_ + kTimedRounds);
    std::nth_element(scaler_seconds_, scaler_seconds_ + kTimedRounds / 2,
                     scaler_seconds_ + kTimedRounds);
    use_scaler_ = scaler_seconds_[kTimedRounds / 2] < 0.95f * libyuv_seconds_[kTimedRounds / 2];
  }
  return converted;
}

bool PictureConverter::LibyuvTakes(const AVFrame& picture, const Target& t) {
  if (picture.format != AV_PIX_FMT_YUV420P && picture.format != AV_PIX_FMT_YUVJ420P) return false;
  if (picture.width <= 0 || picture.height <= 0 || !picture.data[0] || !picture.data[1] ||
      !picture.data[2]) {
    return false;
  }
  const bool yuv_output = t.format == kOutputYuy2 || t.format == kOutputI420;
  // A YUV output is limited range; only swscale moves a full-range stream into it.
  if (yuv_output && FullRange(picture)) return false;
  // libyuv pairs pixels on shared chroma; odd sizes keep swscale's rounding.
  if (yuv_output && ((t.width & 1) || (t.format == kOutputI420 && (t.height & 1)))) return false;
  return yuv_output || (LibyuvMatrix(picture, false) && LibyuvMatrix(picture, true));
}

bool PictureConverter::ConvertWithLibyuv(const AVFrame& picture, const Target& t) {
  const libyuv::YuvConstants* matrix = LibyuvMatrix(picture, false);
  const libyuv::YuvConstants* swapped = LibyuvMatrix(picture, true);

  Planes source = SourcePlanes(picture);
  if (picture.width == t.width && picture.height == t.height) {
    return Pack(source, t, matrix, swapped);
  }

  if (t.format == kOutputI420) {
    return ScalePlanes(picture, t.width, t.height, t.plane, t.pitch);
  }
  // Scale the planes first (cheaper than scaling packed pixels), then pack at the target size.
  const int chroma_width = (t.width + 1) / 2;
  const int chroma_height = (t.height + 1) / 2;
  const size_t luma = static_cast<size_t>(t.width) * t.height;
  const size_t chroma = static_cast<size_t>(chroma_width) * chroma_height;
  uint8_t* scratch = Scratch(luma + 2 * chroma);
  if (!scratch) return false;
  Planes scaled{scratch,      scratch + luma, scratch + luma + chroma, t.width, chroma_width,
                chroma_width, t.width,        t.height};
  uint8_t* planes[3] = {scratch, scratch + luma, scratch + luma + chroma};
  const int pitches[3] = {scaled.y_pitch, scaled.u_pitch, scaled.v_pitch};
  if (!ScalePlanes(picture, t.width, t.height, planes, pitches)) return false;
  return Pack(scaled, t, matrix, swapped);
}

bool PictureConverter::ScalePlanes(const AVFrame& picture, int width, int height,
                                   uint8_t* const planes[3], const int pitches[3]) {
  // swscale and not libyuv: libyuv's bilinear scalers allocate a row buffer on every call.
  // Planes to planes, so no colour is changed here; packing applies the stream's matrix.
  const PlaneScalerKey key{picture.width, picture.height, width, height};
  if (plane_scaler_ == nullptr || !(key == plane_scaler_key_)) {
    plane_scaler_ = sws_getCachedContext(plane_scaler_, picture.width, picture.height,
                                         AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_YUV420P,
                                         SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (plane_scaler_ == nullptr) return false;
    plane_scaler_key_ = key;
  }
  uint8_t* destination[4] = {planes[0], planes[1], planes[2], nullptr};
  int strides[4] = {pitches[0], pitches[1], pitches[2], 0};
  return sws_scale(plane_scaler_, picture.data, picture.linesize, 0, picture.height, destination,
                   strides) > 0;
}

bool PictureConverter::ConvertWithScaler(const AVFrame& picture, const Target& t) {
  if (t.width <= 0 || t.height <= 0) return true;
  if (!PrepareScaler(picture, t)) return false;
  uint8_t* planes[4] = {t.plane[0], t.plane[1], t.plane[2], nullptr};
  int pitches[4] = {t.pitch[0], t.pitch[1], t.pitch[2], 0};
  sws_scale(scaler_, picture.data, picture.linesize, 0, picture.height, planes, pitches);
  return true;
}

bool PictureConverter::PrepareScaler(const AVFrame& picture, const Target& t) {
  const ScalerKey key = KeyOf(picture, t);
  if (scaler_ == nullptr || !(key == scaler_key_)) {
    scaler_ = sws_getCachedContext(scaler_, picture.width, picture.height,
                                   static_cast<AVPixelFormat>(key.source_format), t.width,
                                   t.height, ScalerFormat(t.format), SWS_FAST_BILINEAR, nullptr,
                                   nullptr, nullptr);
    if (scaler_ == nullptr) return false;
    int* inverse = nullptr;
    int* table = nullptr;
    int source_range = 0, destination_range = 0, brightness = 0, contrast = 0, saturation = 0;
    // Only when it changes something: new details cost swscale its fast unscaled paths. Between
    // YUV formats only the range counts; swscale keeps the matrix there.
    const bool yuv_output = t.format == kOutputYuy2 || t.format == kOutputI420;
    const bool needed = key.range == 1 || (!yuv_output && key.colorspace != SWS_CS_ITU601);
    // Keep the destination side swscale chose (full range for RGB, limited for YUV).
    if (needed && sws_getColorspaceDetails(scaler_, &inverse, &source_range, &table,
                                           &destination_range, &brightness, &contrast,
                                           &saturation) >= 0) {
      sws_setColorspaceDetails(scaler_, sws_getCoefficients(key.colorspace), key.range, table,
                               destination_range, brightness, contrast, saturation);
    }
    scaler_key_ = key;
  }
  return true;
}

uint8_t* PictureConverter::Scratch(size_t bytes) {
  if (bytes > kScratchBytes) return nullptr;
  // Once per converter, at the largest size an output can ask for, so it is never regrown.
  if (!scratch_) scratch_.reset(new (std::nothrow) uint8_t[kScratchBytes]);
  return scratch_.get();
}
