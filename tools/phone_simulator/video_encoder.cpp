/*
 * Wraps one libavcodec encoder that turns drawn pictures into H.264 or HEVC packets. Open builds
 * the codec context and one reusable frame; after that a caller draws into Picture() and passes
 * its number to Encode, once per picture. After Open returns, context_ and frame_ are either both
 * set or both null, so a failed Open leaves the object closed but reusable. The packet lives as
 * long as the object and backs the data pointer Encode hands out.
 */
#include "tools/phone_simulator/video_encoder.h"

#include <algorithm>
#include <climits>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace sim {

static std::string AvError(int code) {
  char b[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(code, b, sizeof b);
  return b;
}

VideoEncoder::VideoEncoder() : packet_(av_packet_alloc()) {}

VideoEncoder::~VideoEncoder() {
  Close();
  av_packet_free(&packet_);
}

void VideoEncoder::Close() {
  avcodec_free_context(&context_);
  av_frame_free(&frame_);
}

// Closes first, so a rejected codec or size also ends the previous stream. The returns use the
// comma operator: the message is assigned, then false is the value returned.
bool VideoEncoder::Open(uint32_t codec, int width, int height, float rate, int slices,
                        std::string* error) {
  Close();
  const char* name = codec == kCodecH264 ? "libx264" : codec == kCodecHevc ? "libx265" : nullptr;
  if (name == nullptr) return *error = "unknown codec " + std::to_string(codec), false;
  const AVCodec* encoder = avcodec_find_encoder_by_name(name);
  if (encoder == nullptr) return *error = std::string(name) + " is not available", false;
  if (width < 16 || height < 16 || (width & 1) || (height & 1))
    return *error = "size must be even and at least 16x16", false;
  // Rounds 29.97 to 30 and lifts 0.2 to 1, so the time base below never has a zero denominator.
  int fps = std::max(1, int(std::lround(rate)));

  context_ = avcodec_alloc_context3(encoder);
  if (context_ == nullptr) return *error = "out of memory", false;
  context_->width = width;
  context_->height = height;
  context_->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one picture, which lets Encode use picture numbers directly as timestamps.
  context_->time_base = AVRational{1, fps};
  context_->framerate = AVRational{fps, 1};
  context_->gop_size = fps;  // a keyframe each second lets a late decoder start quickly
  context_->max_b_frames = 0;
  context_->thread_count = 2;
  // Phones spend about 0.16 bits a pixel up to 1080p and less above.
  const int64_t pixels_per_second = int64_t(width) * height * fps;
  // 1920x1080 at 30 gives 62,208,000 pixels a second and 9,953,280 bit/s; 3840x2160 at 30 gives
  // 29,859,840. The limit uses 1088 lines so that 1080p padded to whole macroblocks still gets the
  // higher share.
  context_->bit_rate = width * height > 1920 * 1088 ? pixels_per_second * 12 / 100
                                                     : pixels_per_second * 16 / 100;
  context_->rc_max_rate = context_->bit_rate * 5 / 4;
  // The buffer holds one second at the average rate, capped because the field is an int.
  context_->rc_buffer_size = int(std::min<int64_t>(context_->bit_rate, INT32_MAX));
  context_->color_range = AVCOL_RANGE_MPEG;
  context_->colorspace = AVCOL_SPC_SMPTE170M;
  // Keeps CABAC and the deblocking filter, as a phone's encoder does; ultrafast drops both and
  // would make the stream cheaper to decode than a phone's.
  av_opt_set(context_->priv_data, "preset", codec == kCodecH264 ? "superfast" : "ultrafast", 0);
  av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
  if (codec == kCodecH264) {
    // Zero latency would cut a slice per encoder thread; a phone sends what it is told.
    const std::string params = "repeat-headers=1:annexb=1:sliced-threads=" +
                               std::string(slices > 1 ? "1" : "0") +
                               ":slices=" + std::to_string(std::max(1, slices));
    // Four slices give sliced-threads=1:slices=4; zero or one gives sliced-threads=0:slices=1.
    // Private options must be set before avcodec_open2, which reads them.
    av_opt_set(context_->priv_data, "x264-params", params.c_str(), 0);
  } else {
    av_opt_set(context_->priv_data, "x265-params",
               ("repeat-headers=1:annexb=1:bframes=0:log-level=error:slices=" +
                std::to_string(std::max(1, slices))).c_str(), 0);
  }
  int rc = avcodec_open2(context_, encoder, nullptr);
  if (rc < 0) {
    Close();
    return *error = std::string(name) + " open failed: " + AvError(rc), false;
  }
  frame_ = av_frame_alloc();
  if (frame_ == nullptr) return Close(), *error = "out of memory", false;
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = width;
  frame_->height = height;
  // Needs format, width and height set first, since they determine the planes it allocates.
  rc = av_frame_get_buffer(frame_, 0);
  if (rc < 0) return Close(), *error = "frame buffer: " + AvError(rc), false;
  return true;
}

// The encoder may still reference the last picture's buffer, in which case making it writable
// moves the frame to a fresh copy. Plane pointers from an earlier call can then be stale, so fetch
// the picture again before each drawing.
AVFrame* VideoEncoder::Picture() {
  if (frame_ == nullptr || av_frame_make_writable(frame_) < 0) return nullptr;
  return frame_;
}

bool VideoEncoder::Encode(int64_t index, const uint8_t** data, size_t* size, int64_t* picture_index,
                          bool* keyframe, std::string* error) {
  *size = 0;
  *keyframe = false;
  if (context_ == nullptr) return *error = "encoder not open", false;
  // Drops the previous packet, which is what ends the life of the last data pointer.
  av_packet_unref(packet_);
  frame_->pts = index;
  int rc = avcodec_send_frame(context_, frame_);
  if (rc < 0) return *error = "send_frame: " + AvError(rc), false;
  rc = avcodec_receive_packet(context_, packet_);
  // The encoder wants more input first: a success with size 0, leaving *data and *picture_index
  // untouched.
  if (rc == AVERROR(EAGAIN)) return true;
  if (rc < 0) return *error = "receive_packet: " + AvError(rc), false;
  *data = packet_->data;
  *size = size_t(packet_->size);
  *picture_index = packet_->pts;
  *keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  return true;
}

}  // namespace sim
