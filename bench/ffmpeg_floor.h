#pragma once

// The floor the engine's video path is measured against: what a plain FFmpeg client does with a
// packet, decode it (the engine decoder's threading) and one sws_scale (fast bilinear) into a
// preallocated buffer of the output's size and format.

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "engine/output/output_format.h"

namespace bench {

class FfmpegFloor {
 public:
  FfmpegFloor() = default;
  ~FfmpegFloor() { Close(); }
  FfmpegFloor(const FfmpegFloor&) = delete;
  FfmpegFloor& operator=(const FfmpegFloor&) = delete;

  // A fresh decoder and scaler; the first packet given to Run must be a key picture.
  bool Open(int width, int height, uint32_t format) {
    Close();
    width_ = width;
    height_ = height;
    format_ = format;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    decoder_ = avcodec_alloc_context3(codec);
    if (!decoder_) return false;
    decoder_->thread_count = 0;
    decoder_->thread_type = FF_THREAD_SLICE;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    out_.assign(size_t(width) * height * 4 + 64, 0);
    return avcodec_open2(decoder_, codec, nullptr) == 0 && packet_ && frame_ &&
           av_new_packet(packet_, 7000000) == 0;
  }

  // Seconds from taking the packet to the scaled picture; 0 when no picture came out.
  double Run(const std::vector<uint8_t>& p) {
    const double t0 = Now();
    std::memcpy(packet_->data, p.data(), p.size());
    std::memset(packet_->data + p.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->size = int(p.size());
    avcodec_send_packet(decoder_, packet_);
    if (avcodec_receive_frame(decoder_, frame_) != 0) return 0;
    decode_seconds_ = Now() - t0;
    sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, AVPixelFormat(frame_->format),
                                width_, height_, ScalerFormat(format_), SWS_FAST_BILINEAR, nullptr,
                                nullptr, nullptr);
    uint8_t* planes[4] = {out_.data()};
    int pitches[4] = {width_ * (format_ == kOutputRgb24 ? 3 : format_ == kOutputYuy2 ? 2 : 4)};
    if (format_ == kOutputI420) {
      planes[1] = out_.data() + width_ * height_;
      planes[2] = planes[1] + width_ * height_ / 4;
      pitches[0] = width_;
      pitches[1] = pitches[2] = width_ / 2;
    }
    sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, planes, pitches);
    return Now() - t0;
  }

  // The decode part of the last Run.
  double decode_seconds() const { return decode_seconds_; }

 private:
  static double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
  }

  static AVPixelFormat ScalerFormat(uint32_t format) {
    switch (format) {
      case kOutputRgb24: return AV_PIX_FMT_BGR24;
      case kOutputYuy2: return AV_PIX_FMT_YUYV422;
      case kOutputI420: return AV_PIX_FMT_YUV420P;
      default: return AV_PIX_FMT_ARGB;
    }
  }

  void Close() {
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&decoder_);
  }

  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<uint8_t> out_;
  int width_ = 0, height_ = 0;
  uint32_t format_ = 0;
  double decode_seconds_ = 0;
};

}  // namespace bench
