#pragma once
// When the sound server node cuts samples from its queue. What is left after each cycle's read
// swings by a writer period or two from cycle to cycle (the writer's steps and the server's
// cycles do not line up, and either side wakes a little late): cutting on one cycle's level cut
// into a stream that keeps pace. Only a surplus that lasts, the lowest level over a whole window
// of cycles staying above twice the slack (a writer whose clock runs ahead, or cycles the
// machine skipped), is cut, down to one slack, in one cut per window.

#include <algorithm>
#include <cstddef>
#include <cstdint>

class SurplusTrim {
 public:
  static constexpr int kWindowCycles = 200;

  explicit SurplusTrim(size_t slack) : slack_(slack) {}

  // After each full read: the samples left queued. Returns how many of the oldest to cut now.
  size_t AfterRead(size_t left) {
    lowest_ = std::min(lowest_, left);
    if (++cycles_ < kWindowCycles) return 0;
    const size_t cut = lowest_ > 2 * slack_ ? lowest_ - slack_ : 0;
    Restart();
    return cut;
  }
  // A new start (the node primed again): the window begins afresh.
  void Restart() {
    lowest_ = SIZE_MAX;
    cycles_ = 0;
  }

 private:
  size_t slack_;
  size_t lowest_ = SIZE_MAX;
  int cycles_ = 0;
};
