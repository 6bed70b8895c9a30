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

// Sleep takes whole milliseconds; the C++ library's sleep_for rounds a shorter one down to
// nothing, which turned a looking loop into a spinning one.
void SleepMicroseconds(int us) {
  if (us > 0) Sleep(static_cast<DWORD>((us + 999) / 1000));
}

}  // namespace platform
