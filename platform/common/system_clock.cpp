/*
 * Supplies one shared monotonic clock whose wait sleeps on the caller's condition variable until a
 * predicate holds or an absolute deadline passes.
 */
#include <chrono>

#include "platform/clock.h"

namespace platform {
namespace {

class MonotonicClock : public Clock {
 public:
  double Now() override { return MonotonicSeconds(); }
  bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 double deadline, const std::function<bool()>& done) override {
    while (!done()) {
      // Recomputed after every wakeup, so a spurious one does not restart the full wait.
      const double left = deadline - MonotonicSeconds();
      if (left <= 0) return done();
      changed.wait_for(lock, std::chrono::duration<double>(left));
    }
    return true;
  }
};

}  // namespace

Clock& SystemClock() {
  static MonotonicClock clock;
  return clock;
}

}  // namespace platform
