#pragma once
// The performance counter and high-resolution timers. The counter runs from the monotonic
// clock at 10 MHz, or from a ManualClock that a test moves; with a manual clock, due timers
// fire on the thread that moves it, so timing tests do not depend on the machine's speed.

#include "kernel/status.h"

// The counter value; *frequency (counts per second) when asked.
LONGLONG KeQueryPerformanceCounter(LONGLONG* frequency);

struct EX_TIMER;
using PEX_TIMER = EX_TIMER*;
using PEXT_CALLBACK = void (*)(PEX_TIMER timer, void* context);
constexpr ULONG EX_TIMER_HIGH_RESOLUTION = 0x4;

// Each timer fires on a thread of its own, at dispatch level; callbacks of one timer never overlap.
PEX_TIMER ExAllocateTimer(PEXT_CALLBACK callback, void* context, ULONG attributes);
// due_time in 100-ns units, negative = relative to now; period in 100-ns units, 0 = once.
// TRUE when the timer was already set (and is now set anew).
BOOLEAN ExSetTimer(PEX_TIMER timer, LONGLONG due_time, LONGLONG period, void* parameters);
BOOLEAN ExCancelTimer(PEX_TIMER timer, void* parameters);
// Cancels (when asked), waits for a running callback (when asked) and frees the timer.
BOOLEAN ExDeleteTimer(PEX_TIMER timer, BOOLEAN cancel, BOOLEAN wait, void* parameters);
// Returns once no timer callback that was queued or running at the call is still running.
void KeFlushQueuedDpcs();

namespace kernel {

// Replaces the counter while it exists (one at a time). Starts at `start` counts.
class ManualClock {
 public:
  explicit ManualClock(LONGLONG frequency = 10'000'000, LONGLONG start = 1'000'000'000);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves the counter forward, firing every timer that falls due, in time order, on this thread.
  void Advance(LONGLONG counts);
  void AdvanceMs(LONGLONG ms) { Advance(ms * frequency_ / 1000); }
  void AdvanceSeconds(LONGLONG s) { Advance(s * frequency_); }
  LONGLONG frequency() const { return frequency_; }
  LONGLONG Now() const;

 private:
  LONGLONG frequency_;
};

int LiveTimers();

}  // namespace kernel
