#include "platform/clock.h"

#include <time.h>

namespace platform {
namespace {

double NowRaw() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

double MonotonicSeconds() {
  static const double origin = NowRaw();
  return NowRaw() - origin;
}

void SleepMilliseconds(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // When interrupted, nanosleep stores the remaining time in ts, so the next round sleeps only
  // that.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void SleepMicroseconds(int us) {
  if (us <= 0) return;
  timespec ts{us / 1000000, static_cast<long>(us % 1000000) * 1000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace platform
