#pragma once

namespace platform {

// Seconds since a process-wide origin taken at first use, from the monotonic
// high-resolution clock. Every time-out and interval of the engine uses it.
double MonotonicSeconds();

// Blocks the calling thread for about `ms` milliseconds.
void SleepMilliseconds(int ms);

}  // namespace platform

using platform::MonotonicSeconds;
