#include "tools/camera_source/frame_writer.h"

#include <cstdlib>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "engine/output/output_format.h"
#include "tools/reference_host/png_file.h"

namespace {

AVPixelFormat SourceFormat(uint32_t format) {
  switch (format) {
    case kOutputRgb24: return AV_PIX_FMT_BGR24;
    case kOutputYuy2: return AV_PIX_FMT_YUYV422;
    case kOutputI420: return AV_PIX_FMT_YUV420P;
    case kOutputArgb32: return AV_PIX_FMT_ARGB;
  }
  return AV_PIX_FMT_NONE;
}

}  // namespace

FrameWriter::~FrameWriter() {
  sws_freeContext(scaler_);
  if (y4m_) std::fclose(y4m_);
}

bool FrameWriter::Convert(const uint8_t* pixels, const PictureFormat& f, int out_w, int out_h,
                          int out_fmt, std::vector<uint8_t>* out, int out_offsets[3],
                          int out_strides[3]) {
  const int w = f.width, h = std::abs(f.height);
  const AVPixelFormat src_fmt = SourceFormat(f.format);
  if (src_fmt == AV_PIX_FMT_NONE || w <= 0 || h <= 0) return false;
  // Reuses the context while sizes and formats stay the same; otherwise it frees the old one and
  // returns a new one, so the result must replace scaler_ even when it is null.
  scaler_ = sws_getCachedContext(scaler_, w, h, src_fmt, out_w, out_h,
                                 static_cast<AVPixelFormat>(out_fmt), SWS_BILINEAR, nullptr,
                                 nullptr, nullptr);
  if (!scaler_) return false;

  const uint8_t* src[4] = {};
  int src_stride[4] = {};
  if (f.format == kOutputI420) {
    src[0] = pixels;
    // The planes follow each other without padding: at 640x360, U starts at byte 230400 and V at
    // 288000.
    src[1] = pixels + static_cast<size_t>(w) * h;
    src[2] = src[1] + static_cast<size_t>(w / 2) * (h / 2);
    src_stride[0] = w;
    src_stride[1] = src_stride[2] = w / 2;
  } else {
    const int bpp = f.format == kOutputRgb24 ? 3 : f.format == kOutputYuy2 ? 2 : 4;
    src_stride[0] = w * bpp;
    src[0] = pixels;
    if (f.height < 0 && f.format != kOutputYuy2) {
      // Bottom row first: start at the last stored row and walk backwards.
      src[0] = pixels + static_cast<size_t>(h - 1) * w * bpp;
      // The negative stride makes the scaler step backwards through memory. For 640x-360 RGB24 it
      // is -1920, starting at byte 689280.
      src_stride[0] = -w * bpp;
    }
  }

  int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(out_fmt), out_w, out_h, 1);
  if (size <= 0) return false;
  // Sized before the plane pointers are computed, since resizing may move the storage. Alignment 1
  // leaves no row padding, so callers can write the buffer out whole.
  out->resize(static_cast<size_t>(size));
  uint8_t* dst[4] = {};
  int dst_stride[4] = {};
  av_image_fill_arrays(dst, dst_stride, out->data(), static_cast<AVPixelFormat>(out_fmt), out_w,
                       out_h, 1);
  sws_scale(scaler_, src, src_stride, 0, h, dst, dst_stride);
  for (int i = 0; i < 3; ++i) {
    out_offsets[i] = dst[i] ? static_cast<int>(dst[i] - out->data()) : 0;
    out_strides[i] = dst_stride[i];
  }
  return true;
}

bool FrameWriter::WritePng(const std::string& path, const uint8_t* pixels, const PictureFormat& f) {
  const int w = f.width, h = std::abs(f.height);
  int offsets[3], strides[3];
  const bool ok = Convert(pixels, f, w, h, AV_PIX_FMT_RGB24, &rgb_, offsets, strides) &&
                  WritePngFromRgb(path, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                  static_cast<uint32_t>(strides[0]), rgb_.data());
  if (!ok) std::fprintf(stderr, "camera_source: cannot write %s\n", path.c_str());
  return ok;
}

bool FrameWriter::AppendY4m(const std::string& path, const uint8_t* pixels, const PictureFormat& f,
                            double fps) {
  if (!y4m_) {
    y4m_ = std::fopen(path.c_str(), "wb");
    if (!y4m_) {
      std::fprintf(stderr, "camera_source: cannot write %s\n", path.c_str());
      return false;
    }
    // The first picture fixes the video size, and later ones are scaled to it. Clearing the low
    // bit makes it even for the halved chroma planes: 641 becomes 640.
    y4m_w_ = f.width & ~1;
    y4m_h_ = std::abs(f.height) & ~1;
    // The rate is written in thousandths: 29.97 fps gives 29970:1000, and zero falls back to
    // 30000:1000.
    const int rate = static_cast<int>(fps * 1000 + 0.5);
    std::fprintf(y4m_, "YUV4MPEG2 W%d H%d F%d:1000 Ip A1:1 C420jpeg\n", y4m_w_, y4m_h_,
                 rate > 0 ? rate : 30000);
  }
  int offsets[3], strides[3];
  if (y4m_w_ <= 0 || y4m_h_ <= 0 ||
      !Convert(pixels, f, y4m_w_, y4m_h_, AV_PIX_FMT_YUV420P, &yuv_, offsets, strides)) {
    return false;
  }
  // Written only after the conversion succeeded, so a rejected picture leaves no frame marker
  // without data.
  std::fputs("FRAME\n", y4m_);
  return std::fwrite(yuv_.data(), 1, yuv_.size(), y4m_) == yuv_.size();
}
