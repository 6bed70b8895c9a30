/*
 * Passes two pictures between a decoding side and a presenting side: Acquire lends a slot for
 * writing, MarkReady publishes it under a tag, TakeReady lends it for showing and Release gives it
 * back. States and tags change only under lock_. Each path that frees a slot notifies slot_freed_
 * after dropping the lock, so a woken Acquire does not block on it at once.
 */
#include "engine/media/frame_pool.h"

extern "C" {
#include <libavutil/frame.h>
}

#include "engine/base/diagnostic_log.h"

namespace {

// The decode loop gives the present step this long to hand a slot back before it reuses one.
constexpr double kAcquireWaitSeconds = 0.1;

// Slot 1 wins ties, so it is "older" when its tag is not larger.
int OlderSlot(FrameTag tag0, FrameTag tag1) { return tag1.value() <= tag0.value() ? 1 : 0; }

}  // namespace

FramePool::FramePool(platform::Clock& clock) : clock_(&clock) {
  for (FrameSlot& slot : slots_) {
    slot.picture = av_frame_alloc();
    if (!slot.picture) RecordDiagnostic("ob", 16);
  }
}

FramePool::~FramePool() {
  for (FrameSlot& slot : slots_) av_frame_free(&slot.picture);
}

int FramePool::SlotOf(const AVFrame* picture) const {
  if (!picture) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i].picture == picture) return i;
  }
  return -1;
}

AVFrame* FramePool::Acquire() {
  std::unique_lock<std::mutex> hold(lock_);
  // The wait may end at its deadline with neither slot free, so its result is not used: the states
  // are tested again below, still under the lock.
  clock_->WaitUntil(slot_freed_, hold, clock_->Now() + kAcquireWaitSeconds,
                    [this] { return slots_[0].state == kFree || slots_[1].state == kFree; });
  int chosen;
  if (slots_[0].state == kFree) {
    chosen = 0;
  } else if (slots_[1].state == kFree) {
    chosen = 1;
  } else {
    // Neither slot came free: with tags 7 and 9 slot 0 is reused. A busy slot still carries the
    // tag of its last MarkReady, or zero after a reset.
    chosen = OlderSlot(slots_[0].tag, slots_[1].tag);
  }
  slots_[chosen].state = kBusy;
  return slots_[chosen].picture;
}

void FramePool::MarkReady(AVFrame* picture, FrameTag tag) {
  std::lock_guard<std::mutex> hold(lock_);
  const int slot = SlotOf(picture);
  // SlotOf gives -1 for null or a picture of another pool; nothing changes then.
  if (slot < 0) return;
  slots_[slot].state = kReady;
  slots_[slot].tag = tag;
}

void FramePool::MarkFailed(AVFrame* picture) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const int slot = SlotOf(picture);
    if (slot >= 0) slots_[slot].state = kFree;
    for (FrameSlot& s : slots_) {
      s.state = kFree;
      s.tag = FrameTag{};
    }
  }
  slot_freed_.notify_all();
}

AVFrame* FramePool::TakeReady(FrameTag* tag) {
  std::lock_guard<std::mutex> hold(lock_);
  const bool ready0 = slots_[0].state == kReady;
  const bool ready1 = slots_[1].state == kReady;
  int chosen;
  if (ready0 && ready1) {
    // Lower tag first keeps the order: tags 8 and 6 give slot 1, and slot 0 stays ready for the
    // next call.
    chosen = OlderSlot(slots_[0].tag, slots_[1].tag);
  } else if (ready0) {
    chosen = 0;
  } else if (ready1) {
    chosen = 1;
  } else {
    return nullptr;
  }
  slots_[chosen].state = kBusy;
  if (tag) *tag = slots_[chosen].tag;
  return slots_[chosen].picture;
}

void FramePool::Release(AVFrame* picture) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const int slot = SlotOf(picture);
    if (slot < 0) return;
    slots_[slot].state = kFree;
  }
  slot_freed_.notify_all();
}

void FramePool::Reset() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (FrameSlot& s : slots_) {
      s.state = kFree;
      s.tag = FrameTag{};
    }
  }
  slot_freed_.notify_all();
}

unsigned FramePool::state(int slot) const {
  std::lock_guard<std::mutex> hold(lock_);
  return slots_[slot].state;
}

FrameTag FramePool::tag(int slot) const {
  std::lock_guard<std::mutex> hold(lock_);
  return slots_[slot].tag;
}
