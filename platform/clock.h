#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform {

// Seconds since a process-wide origin taken at first use, from the monotonic
// high-resolution clock. Every time-out and interval of the engine uses it.
double MonotonicSeconds();

// Blocks the calling thread for about `ms` milliseconds.
void SleepMilliseconds(int ms);
// Blocks the calling thread for about `us` microseconds. Where the system cannot sleep that
// briefly (Windows: a millisecond or more) it sleeps its shortest, never not at all: a loop
// that looks for work between sleeps must not spin.
void SleepMicroseconds(int us);

// Time and timed waits as a part that measures durations sees them, so that a test can drive
// the part's time-outs instead of waiting them out.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic scale.
  virtual double Now() = 0;
  // Waits on `changed` (whose mutex `lock` holds) until `done()` holds or Now() reaches
  // `deadline`; returns done().
  virtual bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         double deadline, const std::function<bool()>& done) = 0;
};

// MonotonicSeconds and real waits.
Clock& SystemClock();

}  // namespace platform

using platform::MonotonicSeconds;
