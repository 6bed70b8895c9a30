#pragma once
// A clock that moves only when the test says so, and tells the test when someone waits on it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace test_support {

class ManualClock : public platform::Clock {
 public:
  explicit ManualClock(double start = 1000.0) : now_(start) {}

  double Now() override {
    std::lock_guard<std::mutex> hold(mutex_);
    read_since_advance_ = true;
    changed_.notify_all();
    return now_;
  }

  bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 double deadline, const std::function<bool()>& done) override {
    Count(+1);
    // A short real slice stands in for a wake-up on Advance, which cannot reach `changed`.
    while (!done() && Now() < deadline) changed.wait_for(lock, std::chrono::milliseconds(1));
    Count(-1);
    return done();
  }

  void Advance(double seconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ += seconds;
    read_since_advance_ = false;
  }

  // Waits (up to 10 s of real time) until `count` threads are inside WaitUntil.
  bool WaitForWaiters(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return waiters_ == count; });
  }
  // Waits (up to 10 s of real time) until someone reads the time after this call: a thread
  // that was about to read it has then done so.
  bool WaitForNextReading() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      read_since_advance_ = false;
    }
    return WaitForReading();
  }
  // Waits (up to 10 s of real time) until someone has read the time since the last Advance.
  bool WaitForReading() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return read_since_advance_; });
  }

 private:
  void Count(int change) {
    std::lock_guard<std::mutex> hold(mutex_);
    waiters_ += change;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  double now_;
  int waiters_ = 0;
  bool read_since_advance_ = false;
};

}  // namespace test_support
