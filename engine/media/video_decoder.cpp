#include "engine/media/video_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "engine/base/diagnostic_log.h"
#include "platform/hardware_video.h"
#include "platform/thread_name.h"

static_assert(VideoDecoder::kCodecH264 == AV_CODEC_ID_H264);
static_assert(VideoDecoder::kCodecHevc == AV_CODEC_ID_HEVC);

namespace {

// Every access unit fits the ring; FFmpeg wants zeroed padding after the payload.
constexpr int kPacketPayload = static_cast<int>(PacketRing::kCapacity) + AV_INPUT_BUFFER_PADDING_SIZE;

bool IsHardwareFormat(int format) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  return desc && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL);
}

// A device that opens is not yet a decoder: some (Wine's DXVA2, a remote session's) open but
// make no decoding surfaces, and HEVC would then never show a picture. A small surface pool of
// the decoder's hardware format is made first.
bool DeviceMakesSurfaces(AVBufferRef* device, AVPixelFormat hardware_format) {
  AVBufferRef* frames = av_hwframe_ctx_alloc(device);
  if (!frames) return false;
  auto* pool = reinterpret_cast<AVHWFramesContext*>(frames->data);
  pool->format = hardware_format;
  pool->sw_format = AV_PIX_FMT_NV12;
  pool->width = 256;
  pool->height = 256;
  pool->initial_pool_size = 1;
  const bool made = av_hwframe_ctx_init(frames) >= 0;
  av_buffer_unref(&frames);
  return made;
}

// Takes the hardware surface format when the decoder offers it; otherwise the first software
// format, so decoding carries on without hardware.
AVPixelFormat SelectFormat(AVCodecContext* context, const AVPixelFormat* formats) {
  const auto wanted = static_cast<AVPixelFormat>(reinterpret_cast<intptr_t>(context->opaque));
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == wanted) return wanted;
  }
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    if (!IsHardwareFormat(*f)) return *f;
  }
  return formats[0];
}

// The device type the platform's hardware decoding uses; AV_HWDEVICE_TYPE_NONE means any type
// the decoder offers that can actually be opened here.
AVHWDeviceType PlatformDeviceType() {
  const char* name = platform::HardwareVideoDeviceName();
  return name ? av_hwdevice_find_type_by_name(name) : AV_HWDEVICE_TYPE_NONE;
}

// Coded slices (NAL types 1 to 5) in an Annex B access unit. Runs on every packet before it is
// decoded: memchr finds the rare zero bytes of coded data far faster than a loop over each byte.
int CountSlices(const uint8_t* data, uint32_t length) {
  if (length < 4) return 0;
  int slices = 0;
  const uint8_t* p = data;
  // A start code begins before `last`, so its three bytes and the type byte lie in the packet.
  const uint8_t* const last = data + length - 3;
  while (p < last) {
    const auto* zero =
        static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(last - p)));
    if (!zero) break;
    if (zero[1] != 0) {
      p = zero + 2;
    } else if (zero[2] != 1) {
      p = zero + 1;
    } else {
      const int type = zero[3] & 0x1F;
      if (type >= 1 && type <= 5) ++slices;
      p = zero + 3;
    }
  }
  return slices;
}

bool IsPlanar420(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

int SendErrorCode(int result) {
  if (result == AVERROR(EAGAIN)) return 202;
  if (result == AVERROR_EOF) return 204;
  if (result == AVERROR(EINVAL)) return 206;
  if (result == AVERROR(ENOMEM)) return 208;
  return 212;
}

// 0 means "not recorded".
int ReceiveErrorCode(int result) {
  if (result == AVERROR(EAGAIN)) return 0;
  if (result == AVERROR_EOF) return 228;
  if (result == AVERROR(EINVAL)) return 230;
  return 232;
}

}  // namespace

VideoDecoder::VideoDecoder(FramePool* pool, DecoderListener* listener)
    : listener_(listener), pool_(pool) {}

VideoDecoder::~VideoDecoder() { Shutdown(); }

std::unique_ptr<VideoDecoder> VideoDecoder::Create(FramePool* pool, DecoderListener* listener,
                                                   bool hevc) {
  if (!pool || !listener) return nullptr;
  try {
    std::unique_ptr<VideoDecoder> decoder(new VideoDecoder(pool, listener));
    if (!decoder->Init(hevc)) return nullptr;
    return decoder;
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::system_error&) {  // the thread could not be started
    return nullptr;
  }
}

bool VideoDecoder::Init(bool hevc) {
  codec_id_ = hevc ? kCodecHevc : kCodecH264;
  if (!ring_.allocated()) return false;
  queue_.resize(kQueueEntries);

  const AVCodec* decoder = avcodec_find_decoder(static_cast<AVCodecID>(codec_id_));
  if (!decoder) return false;
  context_ = avcodec_alloc_context3(decoder);
  if (!context_) return false;
  context_->thread_count = 0;
  context_->thread_type = FF_THREAD_SLICE;
  if (!hevc) {
    rows_view_ = av_frame_alloc();
    if (!rows_view_) {
      FreeCodec();
      return false;
    }
    context_->opaque = this;  // for RowsFinished; HEVC keeps it for its surface format
  }
  av_opt_set_int(context_, "refcounted_frames", 1, 0);  // gone from newer FFmpeg; harmless

  if (hevc && !InitHardware(decoder)) {
    FreeCodec();
    return false;
  }

  packet_ = av_packet_alloc();
  av_log_set_level(AV_LOG_QUIET);
  if (!packet_ || avcodec_open2(context_, decoder, nullptr) != 0 ||
      av_new_packet(packet_, kPacketPayload) != 0) {
    FreeCodec();
    return false;
  }

  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    running_ = true;
  }
  try {
    thread_ = std::thread(&VideoDecoder::DecodeLoop, this);
  } catch (...) {
    {
      std::lock_guard<std::mutex> hold(queue_lock_);
      running_ = false;
    }
    FreeCodec();
    throw;
  }
  return true;
}

bool VideoDecoder::InitHardware(const AVCodec* decoder) {
  bool offered = false;
  const AVCodecHWConfig* chosen = nullptr;
  const AVHWDeviceType platform_type = PlatformDeviceType();
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
    if (!config) break;
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
    if (platform_type != AV_HWDEVICE_TYPE_NONE && config->device_type != platform_type) continue;
    offered = true;
    if (config->pix_fmt == AV_PIX_FMT_NONE) continue;
    // Off Windows several device types may be offered; the first one that opens here wins.
    if (av_hwdevice_ctx_create(&hw_device_, config->device_type, nullptr, nullptr, 0) >= 0) {
      if (DeviceMakesSurfaces(hw_device_, config->pix_fmt)) {
        chosen = config;
        break;
      }
      av_buffer_unref(&hw_device_);
    }
  }
  if (!offered) {
    RecordDiagnostic("sd", 34);
    return false;
  }
  if (!chosen) return false;

  context_->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(chosen->pix_fmt));
  context_->get_format = SelectFormat;
  context_->hwaccel_flags = AV_HWACCEL_FLAG_IGNORE_LEVEL;
  context_->hw_device_ctx = av_buffer_ref(hw_device_);
  return context_->hw_device_ctx != nullptr;
}

bool VideoDecoder::PushPacket(const uint8_t* data, uint32_t length, FrameTag tag) {
  if (!data || length == 0) return false;  // nothing to decode
  uint32_t free_space = ring_.free_space();
  bool queued = false;
  bool at_once = false;
  if (length <= free_space) {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (!running_) return false;
    // Checked again under the lock: a second transport thread may have filled the ring.
    free_space = ring_.free_space();
    if (length <= free_space && queue_count_ < queue_.size()) {
      ring_.Write(data, length);
      at_once = waiting_ && queue_count_ == 0;
      waiting_ = false;  // a second packet before the loop wakes waits behind this one
      queue_[(queue_head_ + queue_count_) % queue_.size()] = QueueEntry{length, tag, at_once};
      ++queue_count_;
      queued = true;
    }
  }
  if (!queued) {
    RecordFormattedDiagnostic(153, "sd.L%u.F%u", length, free_space);
    return false;
  }
  wake_.notify_one();
  return at_once;
}

bool VideoDecoder::running() const {
  std::lock_guard<std::mutex> hold(queue_lock_);
  return running_;
}

bool VideoDecoder::waiting() const {
  std::lock_guard<std::mutex> hold(queue_lock_);
  return waiting_;
}

bool VideoDecoder::TakeEntry(QueueEntry* entry) {
  // Caller holds queue_lock_.
  while (queue_count_ > 0) {
    *entry = queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_count_;
    if (entry->length > 0) return true;
  }
  return false;
}

void VideoDecoder::DecodeLoop() {
  platform::NameCurrentThread("zelvo-decode");
  std::unique_lock<std::mutex> state(state_lock_);
  AVFrame* transfer = av_frame_alloc();
  for (;;) {
    QueueEntry entry{};
    {
      std::unique_lock<std::mutex> queue(queue_lock_);
      if (!running_) break;
      if (!TakeEntry(&entry)) {
        // The emptiness check and the wait share queue_lock_ with PushPacket, so a packet queued
        // in between is seen by the predicate.
        state.unlock();
        waiting_ = true;
        wake_.wait(queue, [this] { return !running_ || queue_count_ > 0; });
        waiting_ = false;
        queue.unlock();
        state.lock();
        continue;
      }
      // FFmpeg may still hold a reference to the last payload; only then is a fresh one needed.
      if (!packet_->buf || !av_buffer_is_writable(packet_->buf)) {
        av_packet_unref(packet_);
        if (av_new_packet(packet_, kPacketPayload) != 0) {
          ring_.Discard(entry.length);
          entry.length = 0;
        }
      }
      if (entry.length > 0) entry.length = ring_.Read(packet_->data, entry.length);
    }
    if (entry.length > 0) {
      DecodeOne(entry, transfer);
    } else {
      listener_->OnPacketTaken(entry.tag, entry.announced);
      pool_->MarkFailed(nullptr);
      listener_->OnFrameDone(true, entry.tag);
    }
  }
  av_frame_free(&transfer);
}

void VideoDecoder::DecodeOne(const QueueEntry& entry, AVFrame* transfer) {
  const uint32_t length = entry.length;
  const FrameTag tag = entry.tag;
  listener_->OnPacketTaken(tag, entry.announced);

  std::memset(packet_->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->size = static_cast<int>(length);
  OpenRows(packet_->data, length);
  const int sent = avcodec_send_packet(context_, packet_);
  rows_open_ = false;
  context_->draw_horiz_band = nullptr;
  if (rows_done_ == 0) {
    listener_->OnRowsRefused(rows_refused_ ? rows_refused_ : DecoderListener::kRowsPicture);
  }
  if (sent != 0 && sent != AVERROR_INVALIDDATA) RecordDiagnostic("sd", SendErrorCode(sent));

  AVFrame* picture = pool_->Acquire();
  const bool hardware = IsHardwareFormat(context_->pix_fmt);
  // A slot without a picture still drains the decoder, into the transfer picture.
  AVFrame* target = (hardware || !picture) ? transfer : picture;
  int received = AVERROR(ENOMEM);
  if (target) received = avcodec_receive_frame(context_, target);

  bool stored = false;
  if (received == 0) {
    if (target == picture) {
      stored = true;
    } else if (picture) {
      av_frame_unref(picture);
      stored = av_hwframe_transfer_data(picture, transfer, 0) == 0;
    }
    if (target == transfer) av_frame_unref(transfer);
  } else if (const int code = ReceiveErrorCode(received)) {
    RecordDiagnostic("sd", code);
  }

  if (stored) {
    pool_->MarkReady(picture, tag);
    listener_->OnFrameDone(false, tag);
  } else {
    pool_->MarkFailed(picture);
    listener_->OnFrameDone(true, tag);
  }
}

void VideoDecoder::OpenRows(const uint8_t* data, uint32_t length) {
  rows_done_ = 0;
  rows_refused_ = 0;
  rows_open_ = false;
  if (!rows_view_ || IsHardwareFormat(context_->pix_fmt)) {
    rows_refused_ = DecoderListener::kRowsCodec;
  } else if (CountSlices(data, length) != 1) {
    // Slices decoded on several threads would call back from each of them.
    rows_refused_ = DecoderListener::kRowsSlices;
  } else {
    rows_open_ = true;
  }
  context_->draw_horiz_band = rows_open_ ? &VideoDecoder::RowsFinished : nullptr;
}

void VideoDecoder::RowsFinished(AVCodecContext* context, const AVFrame* source, int* /*offset*/,
                                int y, int type, int height) {
  auto* self = static_cast<VideoDecoder*>(context->opaque);
  if (!self || !self->rows_open_ || !source) return;
  AVFrame* view = self->rows_view_;
  constexpr int kFramePicture = 3;  // not a field
  const bool usable = type == kFramePicture && IsPlanar420(context->pix_fmt) &&
                      source->data[0] && source->data[1] && source->data[2] && y >= 0 &&
                      height > 0 && y <= self->rows_done_ &&
                      (self->rows_done_ == 0 || view->data[0] == source->data[0]);
  if (!usable) {
    // Converted whole once decoded: rows handed over so far fall short of the picture.
    self->rows_open_ = false;
    self->rows_refused_ = DecoderListener::kRowsPicture;
    return;
  }
  if (self->rows_done_ == 0) {
    for (int i = 0; i < 3; ++i) {
      view->data[i] = source->data[i];
      view->linesize[i] = source->linesize[i];
    }
    view->width = context->width;
    view->height = context->height;
    view->format = context->pix_fmt;
    view->color_range = source->color_range;
    view->colorspace = source->colorspace;
  }
  self->rows_done_ = std::max(self->rows_done_, std::min(y + height, context->height));
  self->listener_->OnRowsDecoded(*view, self->rows_done_);
}

void VideoDecoder::Shutdown() {
  {
    // Only the queue lock: the decode loop keeps the state lock while packets remain, and the
    // loop must stop after the packet it is decoding.
    std::lock_guard<std::mutex> hold(queue_lock_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  FreeCodec();
  std::lock_guard<std::mutex> hold(queue_lock_);
  ring_.Clear();
  queue_head_ = 0;
  queue_count_ = 0;
}

void VideoDecoder::FreeCodec() {
  avcodec_free_context(&context_);
  av_frame_free(&rows_view_);
  av_packet_free(&packet_);  // unreferences the payload first
  av_buffer_unref(&hw_device_);
}
