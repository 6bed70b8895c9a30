#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/frame_tag.h"
#include "engine/media/decoder_listener.h"
#include "engine/media/frame_pool.h"

namespace media_test {

using Packet = std::vector<uint8_t>;

// Real H.264 access units: one IDR picture first, no reordering, so each packet decodes to
// exactly one picture. From libx264, or where this FFmpeg has no encoder (the Windows build's
// decodes only) the recorded ones of that size in tests/media/data; empty when neither can be
// had.
std::vector<Packet> EncodeH264(int width, int height, int frames);

// The SPS and PPS units of an Annex B access unit, with their start codes.
Packet ParameterSetsOf(const Packet& access_unit);

FrameTag TagOf(float value);

// The pending diagnostic entry ("we:tag:code"), or empty; the entry is removed.
std::string TakeDiagnostic();

// Records the decoder's calls in order and, when presenting, plays the present step: takes the
// ready picture, notes its tag and size, and releases it. Nothing here allocates after
// construction, so it can run inside an allocation count.
class RecordingListener : public DecoderListener {
 public:
  struct Event {
    bool taken = false;  // OnPacketTaken; else OnFrameDone
    bool failed = false;
    uint32_t tag = 0;
    uint32_t presented_tag = 0;
    int width = 0;
    int height = 0;
    bool announced = false;  // OnPacketTaken's flag
  };

  RecordingListener(FramePool* pool, bool present) : pool_(pool), present_(present) {
    events_.reserve(kMaxEvents);
  }

  void OnPacketTaken(FrameTag tag, bool announced) override {
    std::unique_lock<std::mutex> hold(lock_);
    Add(Event{true, false, tag.bits, 0, 0, 0, announced});
    if (gate_closed_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return !gate_closed_; });
      held_ = false;
    }
  }

  void OnFrameDone(bool failed, FrameTag tag) override {
    Event e{false, failed, tag.bits, 0, 0, 0};
    if (!failed && present_) {
      FrameTag presented;
      if (AVFrame* picture = pool_->TakeReady(&presented)) {
        e.presented_tag = presented.bits;
        ReadSize(picture, &e.width, &e.height);
        pool_->Release(picture);
      }
    }
    std::lock_guard<std::mutex> hold(lock_);
    Add(e);
    ++done_;
    changed_.notify_all();
  }

  // The next OnPacketTaken blocks until OpenGate.
  void CloseGate() {
    std::lock_guard<std::mutex> hold(lock_);
    gate_closed_ = true;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> hold(lock_);
    gate_closed_ = false;
    changed_.notify_all();
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kDeadline, [this] { return held_; });
  }
  bool WaitForDone(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kDeadline, [&] { return done_ >= count; });
  }

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  size_t done() const {
    std::lock_guard<std::mutex> hold(lock_);
    return done_;
  }

  static constexpr std::chrono::seconds kDeadline{30};

 private:
  static constexpr size_t kMaxEvents = 8192;
  static void ReadSize(const AVFrame* picture, int* width, int* height);

  void Add(const Event& e) {
    if (events_.size() < kMaxEvents) events_.push_back(e);
  }

  FramePool* pool_;
  const bool present_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  size_t done_ = 0;
  bool gate_closed_ = false;
  bool held_ = false;
};

}  // namespace media_test
