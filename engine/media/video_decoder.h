#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/frame_tag.h"
#include "engine/media/decoder_listener.h"
#include "engine/media/frame_pool.h"
#include "engine/media/packet_ring.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

// Decodes one phone's H.264 or HEVC access units on its own thread into the frame pool and
// runs the listener's present step after each packet. A packet of one H.264 slice decoded in
// software hands its rows to the listener as they are finished (OnRowsDecoded).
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
  // (diagnostic 153) when the ring has no room. True when the decode loop was waiting with
  // nothing queued, so it takes this packet at once: the caller may tell the phone so itself
  // (the listener then hears OnPacketTaken with announced set), while the decode thread wakes.
  bool PushPacket(const uint8_t* data, uint32_t length, FrameTag tag);
  // Stops and joins the decode thread and frees the codec state; safe to call twice.
  void Shutdown();

  int codec_id() const { return codec_id_; }
  // False once Shutdown has begun (tests use it to hold the decode thread until then).
  bool running() const;
  // True while the decode loop waits for a packet (tests use it).
  bool waiting() const;

  // Most packets the queue holds at once; beyond that a packet is dropped like one that does
  // not fit the ring. At 60 pictures a second this is over two minutes of video.
  static constexpr size_t kQueueEntries = 8192;

 private:
  struct QueueEntry {
    uint32_t length;
    FrameTag tag;
    bool announced;  // PushPacket returned true for it
  };

  VideoDecoder(FramePool* pool, DecoderListener* listener);
  bool Init(bool hevc);
  bool InitHardware(const AVCodec* decoder);
  void DecodeLoop();
  void DecodeOne(const QueueEntry& entry, AVFrame* transfer);
  bool TakeEntry(QueueEntry* entry);
  void FreeCodec();
  // FFmpeg's band callback (draw_horiz_band), on the decode thread.
  static void RowsFinished(AVCodecContext* context, const AVFrame* source, int* offset, int y,
                           int type, int height);
  // Before a packet is sent: whether its rows are handed over, else why not (rows_refused_).
  void OpenRows(const uint8_t* data, uint32_t length);

  DecoderListener* listener_;
  FramePool* pool_;
  std::thread thread_;
  std::mutex state_lock_;  // held by the decode loop except while it waits for work
  std::condition_variable wake_;  // waited on with queue_lock_, so no signal is lost
  bool running_ = false;  // guarded by queue_lock_
  bool waiting_ = false;  // the decode loop waits for work; guarded by queue_lock_
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  PacketRing ring_;
  mutable std::mutex queue_lock_;
  std::vector<QueueEntry> queue_;  // fixed ring of kQueueEntries, sized once
  size_t queue_head_ = 0;
  size_t queue_count_ = 0;
  int codec_id_ = 0;
  AVBufferRef* hw_device_ = nullptr;
  // Decode thread: the packet being decoded hands its rows over.
  AVFrame* rows_view_ = nullptr;  // the decoder's planes with the stream's size, never owning
  bool rows_open_ = false;
  int rows_done_ = 0;
  int rows_refused_ = 0;
};
