#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/frame_tag.h"
#include "engine/media/decoder_listener.h"
#include "engine/media/frame_pool.h"
#include "engine/media/packet_ring.h"

struct AVCodecContext;
struct AVPacket;
struct AVBufferRef;

// Decodes one phone's H.264 or HEVC access units on its own thread into the frame pool and
// runs the listener's present step after each packet.
class VideoDecoder {
 public:
  static constexpr int kCodecH264 = 27;   // AV_CODEC_ID_H264
  static constexpr int kCodecHevc = 173;  // AV_CODEC_ID_HEVC

  // hevc: HEVC with hardware decoding; else H.264 in software. Null on failure.
  static std::unique_ptr<VideoDecoder> Create(FramePool* pool, DecoderListener* listener, bool hevc);
  ~VideoDecoder();  // Shutdown.

  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Copies the payload into the ring and queues it; never blocks on decoding. Drops the packet
  // (diagnostic 153) when the ring has no room.
  void PushPacket(const uint8_t* data, uint32_t length, FrameTag tag);
  // Stops and joins the decode thread and frees the codec state; safe to call twice.
  void Shutdown();

  int codec_id() const { return codec_id_; }

 private:
  VideoDecoder(FramePool* pool, DecoderListener* listener);
  bool Init(bool hevc);
  void DecodeLoop();

  struct QueueEntry {
    uint32_t length;
    FrameTag tag;
  };

  DecoderListener* listener_;
  FramePool* pool_;
  std::thread thread_;
  std::mutex state_lock_;
  std::condition_variable wake_;
  bool running_ = false;  // guarded by state_lock_
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  PacketRing ring_;
  std::mutex queue_lock_;
  std::vector<QueueEntry> queue_;  // reserved once; see PushPacket
  size_t queue_head_ = 0;
  int codec_id_ = 0;
  AVBufferRef* hw_device_ = nullptr;
};
