#pragma once
// One slot as a PipeWire Video/Source node: a pw_stream whose pictures come from the slot's
// channel. The consumer's fixed format becomes the channel's request, its streaming state the
// channel's consumer state. A pump thread waits on the engine's frame event (100 ms at most,
// the engine's idle rate) and triggers the stream; the stream's process step copies the newest
// fitting picture once, from the channel into a PipeWire buffer.
//
// Threads: the PipeWire loop thread runs the stream callbacks; Connect and Disconnect are
// called with the loop locked; the pump thread takes the loop lock only to trigger the stream.

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tools/pipewire_camera/camera_formats.h"
#include "tools/source_channel/source_channel.h"

struct pw_buffer;
struct pw_core;
struct pw_stream;
struct pw_thread_loop;
struct spa_pod;
struct spa_hook;

// Told about what the node does, for logs, tests and the benchmark. Called on the loop thread.
class CameraNodeObserver {
 public:
  virtual ~CameraNodeObserver() = default;
  virtual void OnStreaming(uint32_t /*slot*/, bool /*streaming*/) {}
  virtual void OnFormat(uint32_t /*slot*/, const ChannelRequest& /*request*/) {}
  virtual void OnFormatCleared(uint32_t /*slot*/) {}
  // A picture went to PipeWire: its channel time and its byte count.
  virtual void OnQueued(uint32_t /*slot*/, float /*picture_time*/, size_t /*bytes*/) {}
};

class CameraNode {
 public:
  // "Zelvo Camera" for slot 0, "Zelvo Camera 2" for slot 1, and so on.
  static std::string NodeName(uint32_t slot);

  CameraNode(std::unique_ptr<SourceChannel> channel, pw_thread_loop* loop,
             CameraNodeObserver* observer);
  ~CameraNode();  // Stops the pump; the stream must have been disconnected.

  CameraNode(const CameraNode&) = delete;
  CameraNode& operator=(const CameraNode&) = delete;

  // With the loop locked: publishes the node on `core` / withdraws it.
  bool Connect(pw_core* core, std::string* error);
  void Disconnect();

  uint32_t slot() const { return channel_->slot(); }
  SourceChannel& channel() { return *channel_; }

  // Stream callbacks (loop thread).
  void OnStateChanged(int state, const char* error);
  void OnParamChanged(uint32_t id, const spa_pod* param);
  void OnProcess();
  void OnAddBuffer(pw_buffer* buffer);
  void OnRemoveBuffer(pw_buffer* buffer);

 private:
  void PumpLoop();
  // Builds the EnumFormat params of the current offer into `buffer`; returns how many.
  uint32_t BuildFormats(uint8_t* buffer, size_t size, const spa_pod** params, uint32_t max);
  void SetBuffers();
  void MarkQueued(pw_buffer* buffer, double now);
  pw_buffer* ReclaimLostBuffer(double now);

  std::unique_ptr<SourceChannel> channel_;
  pw_thread_loop* loop_;
  CameraNodeObserver* observer_;
  pw_stream* stream_ = nullptr;           // loop lock
  std::unique_ptr<spa_hook> listener_;
  AdvertisedFormats advertised_;          // loop lock
  bool negotiated_ = false;               // loop thread
  ChannelRequest format_;                 // loop thread
  // Every buffer of the stream and when it was last sent (0: never); loop thread. A buffer a
  // dead consumer kept never comes back by itself.
  struct SentBuffer {
    pw_buffer* buffer = nullptr;
    double queued_at = 0;
  };
  std::array<SentBuffer, 64> sent_{};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> running_{true};
  std::thread pump_;
};
