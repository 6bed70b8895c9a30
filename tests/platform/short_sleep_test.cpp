// A sleep shorter than the system's shortest still sleeps: a loop that looks for work between
// sleeps (the band converter's) must not spin. Runs on POSIX and under Wine.
#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

TEST(ShortSleepTest, ASleepOfMicrosecondsIsNeverSkipped) {
  const double before = platform::MonotonicSeconds();
  for (int i = 0; i < 20; ++i) platform::SleepMicroseconds(250);
  EXPECT_GE(platform::MonotonicSeconds() - before, 20 * 250e-6);
}

}  // namespace
