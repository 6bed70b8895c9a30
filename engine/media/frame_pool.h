#pragma once

#include <condition_variable>
#include <mutex>

#include "engine/base/frame_tag.h"
#include "platform/clock.h"

struct AVFrame;

// Two decoded-picture slots shared by the decode loop (Acquire, MarkReady, MarkFailed) and the
// present step (TakeReady, Release). Slot states: 0 free, 1 busy, 2 ready.
class FramePool {
 public:
  static constexpr int kSlots = 2;
  enum State : unsigned { kFree = 0, kBusy = 1, kReady = 2 };

  // Allocates both pictures; a failure records "ob" 16 and leaves that slot empty. `clock`
  // times Acquire's wait.
  explicit FramePool(platform::Clock& clock = platform::SystemClock());
  ~FramePool();  // Frees both pictures.

  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // Decode loop: waits up to ~100 ms for a free slot, then takes slot 0 or 1 if free, else the
  // slot with the older tag (slot 1 on equal tags). Marks it busy. May return null when the
  // chosen slot has no picture.
  AVFrame* Acquire();
  // Decode loop: the picture holds a decoded frame with this tag.
  void MarkReady(AVFrame* picture, FrameTag tag);
  // Decode loop: decoding failed; frees the acquired slot, then both slots with tag 0.
  void MarkFailed(AVFrame* picture);

  // Present step: takes the ready slot with the smaller tag (slot 1 on equal tags), marks it
  // busy and returns its picture with its tag; null when none is ready.
  AVFrame* TakeReady(FrameTag* tag);
  // Present step: the picture is free again.
  void Release(AVFrame* picture);

  // Both slots free with tag 0.
  void Reset();

  // For tests.
  unsigned state(int slot) const;
  FrameTag tag(int slot) const;
  AVFrame* picture(int slot) const { return slots_[slot].picture; }

 private:
  struct FrameSlot {
    unsigned state = kFree;
    FrameTag tag;
    AVFrame* picture = nullptr;
  };
  int SlotOf(const AVFrame* picture) const;

  platform::Clock* clock_;
  mutable std::mutex lock_;
  std::condition_variable slot_freed_;  // lets Acquire stop waiting as soon as a slot frees
  FrameSlot slots_[kSlots];
};
