#pragma once
// Prints whole lines to stdout from any thread, flushed at once, so that a test or script that
// reads the simulator's output sees each event as soon as it happens.

#include <cstdarg>
#include <mutex>

namespace sim {

class LinePrinter {
 public:
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex mutex_;
};

}  // namespace sim
