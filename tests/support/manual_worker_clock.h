#pragma once
// A worker clock that moves only when the test says so. Threads sleeping on it wake when the
// time reaches their wake-up; Advance steps the time and waits until every sleeper is asleep
// again, so what a worker does in a span of time is done when Advance returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "engine/core/worker_clock.h"

namespace test_support {

class ManualWorkerClock : public WorkerClock {
 public:
  static constexpr int kStepMs = 100;  // the worker's tick

  double Now() override {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<double>(now_ms_) / 1000.0;
  }

  void Sleep(int ms) override {
    std::unique_lock<std::mutex> hold(lock_);
    if (released_) {
      now_ms_ += ms;
      hold.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    const auto wake = wakes_.insert(now_ms_ + ms);
    changed_.notify_all();
    changed_.wait(hold, [&] { return released_ || now_ms_ >= *wake; });
    wakes_.erase(wake);
    changed_.notify_all();
  }

  // Moves the time on by `seconds` in steps of one tick, each time waiting until `sleepers`
  // threads sleep with a wake-up still ahead. False when they do not within a few seconds
  // (a thread stuck elsewhere).
  bool Advance(double seconds, size_t sleepers = 1) {
    const int64_t steps = static_cast<int64_t>(seconds * 1000.0 / kStepMs + 0.5);
    std::unique_lock<std::mutex> hold(lock_);
    for (int64_t i = 0; i < steps; ++i) {
      if (!Settle(hold, sleepers)) return false;
      now_ms_ += kStepMs;
      changed_.notify_all();
    }
    return Settle(hold, sleepers);
  }

  // From now on the clock runs by itself, a hundred times faster than real time at the
  // worker's tick: for tests that wait on the worker's work rather than on its timing, and
  // before the instances stop.
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  bool Settle(std::unique_lock<std::mutex>& hold, size_t sleepers) {
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] {
      return wakes_.size() == sleepers && *wakes_.begin() > now_ms_;
    });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  int64_t now_ms_ = 0;
  std::multiset<int64_t> wakes_;
  bool released_ = false;
};

}  // namespace test_support
