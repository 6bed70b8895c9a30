/*
 * Counts seconds from the first MonotonicSeconds call with the performance counter, whose period
 * is read once, and offers a sleep that ignores zero and negative times.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {
namespace {

double NowRaw() {
  static const double period = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return 1.0 / static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * period;
}

}  // namespace

double MonotonicSeconds() {
  static const double origin = NowRaw();
  return NowRaw() - origin;
}

void SleepMilliseconds(int ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

}  // namespace platform
