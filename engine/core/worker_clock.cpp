/*
 * Backs WorkerClock with the platform's monotonic clock and sleep; System() hands out one shared
 * instance, built on first use.
 */
#include "engine/core/worker_clock.h"

#include "platform/clock.h"

namespace {

class SystemClock : public WorkerClock {
 public:
  double Now() override { return platform::MonotonicSeconds(); }
  void Sleep(int ms) override { platform::SleepMilliseconds(ms); }
};

}  // namespace

WorkerClock& WorkerClock::System() {
  static SystemClock clock;
  return clock;
}
