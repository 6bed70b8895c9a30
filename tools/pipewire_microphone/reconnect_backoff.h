#pragma once
// How long the node waits before it connects again after its connection broke: at once after
// a connection that held, longer and longer after each one that broke right after it was made
// (a stream the server refuses as soon as it sees it), so that a refusal is not a tight loop.

#include <algorithm>
#include <chrono>

class ReconnectBackoff {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kHeld{5000};   // a connection that lasted this long held
  static constexpr Duration kFirst{250};
  static constexpr Duration kLongest{8000};

  // The wait before the next connection, given how long the broken one lasted.
  Duration AfterBreak(Duration lasted) {
    if (lasted >= kHeld) {
      delay_ = Duration{0};
    } else {
      delay_ = delay_ == Duration{0} ? kFirst : std::min(2 * delay_, kLongest);
    }
    return delay_;
  }

 private:
  Duration delay_{0};
};
