// The kernel layer's timing and bookkeeping that the driver relies on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel/pool.h"
#include "kernel/sync.h"
#include "kernel/timer.h"

namespace {

// Checks the kernel layer's timers, counter, pool and events through their public calls. A timer
// callback gets the address of a test-owned record as its context and leaves its evidence there
// for the test to read. The manual clock is passed to no kernel call: constructing one is what
// redirects them, so it comes first in a test. With it the tests expect exact counter values,
// while the real timer is polled against a deadline.
struct Fired {
  std::vector<LONGLONG> at;  // counter values
};

void Record(PEX_TIMER, void* context) {
  static_cast<Fired*>(context)->at.push_back(KeQueryPerformanceCounter(nullptr));
}

TEST(ManualClockTest, PeriodicTimerFiresEachMillisecondUntilCancelled) {
  kernel::ManualClock clock;
  Fired fired;
  PEX_TIMER timer = ExAllocateTimer(Record, &fired, EX_TIMER_HIGH_RESOLUTION);
  ASSERT_NE(timer, nullptr);
  const LONGLONG start = clock.Now();
  // A negative due time is relative, in 100 ns units, so both values mean 1 ms. FALSE says the
  // timer was not already set.
  EXPECT_FALSE(ExSetTimer(timer, -10'000, 10'000, nullptr));
  clock.AdvanceMs(5);
  ASSERT_EQ(fired.at.size(), 5u);
  // The last firing must read start + 50'000 and the first start + 10'000, so one advance has to
  // stop at each due time instead of jumping to the end.
  for (size_t i = 0; i < fired.at.size(); ++i) EXPECT_EQ(fired.at[i], start + 10'000 * LONGLONG(i + 1));
  EXPECT_TRUE(ExCancelTimer(timer, nullptr));
  clock.AdvanceMs(5);
  EXPECT_EQ(fired.at.size(), 5u);
  ExDeleteTimer(timer, TRUE, TRUE, nullptr);
  EXPECT_EQ(kernel::LiveTimers(), 0);
}

TEST(ManualClockTest, CounterFrequencyIsTheClocks) {
  kernel::ManualClock clock(3'000'000, 42);
  LONGLONG frequency = 0;
  EXPECT_EQ(KeQueryPerformanceCounter(&frequency), 42);
  EXPECT_EQ(frequency, 3'000'000);
  clock.AdvanceMs(2);
  // 3'000'000 counts per second is 3'000 per millisecond, so 2 ms adds 6'000 to the starting 42.
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr), 42 + 6000);
}

TEST(RealTimerTest, FiresOnItsOwnThreadAndFlushWaitsForARunningCallback) {
  struct State {
    std::atomic<int> count{0};
    std::atomic<bool> inside{false};
  } state;
  auto callback = [](PEX_TIMER, void* context) {
    auto* s = static_cast<State*>(context);
    s->inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++s->count;
    s->inside = false;
  };
  PEX_TIMER timer = ExAllocateTimer(callback, &state, EX_TIMER_HIGH_RESOLUTION);
  ExSetTimer(timer, -10'000, 10'000, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state.count < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(state.count.load(), 3);
  ExCancelTimer(timer, nullptr);
  // Cancelling alone does not wait for a callback already running; the flush does, so the count
  // read below is final.
  KeFlushQueuedDpcs();
  EXPECT_FALSE(state.inside.load());
  const int after = state.count;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state.count.load(), after);
  ExDeleteTimer(timer, TRUE, TRUE, nullptr);
}

TEST(PoolTest, TagsCountUntilFreedAndInjectedFailuresHitOnce) {
  const uint32_t tag = PoolTag("Tst1");
  void* a = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, tag);
  void* b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 28, tag);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(static_cast<uint8_t*>(a)[99], 0);  // zeroed
  EXPECT_EQ(kernel::PoolTagUsage(tag).allocations, 2);
  // Usage counts the requested sizes, 100 + 28.
  EXPECT_EQ(kernel::PoolTagUsage(tag).bytes, 128);
  EXPECT_EQ(kernel::PoolTagText(tag), "Tst1");
  ExFreePoolWithTag(a, tag);
  ExFreePool(b);
  EXPECT_EQ(kernel::PoolTagUsage(tag).allocations, 0);

  // The 1 is how many allocations still succeed first: the second fails, and the third works
  // because the injection is spent.
  kernel::InjectPoolFailure(tag, 1);
  void* first = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, tag);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, tag), nullptr);
  void* third = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, tag);
  EXPECT_NE(third, nullptr);
  ExFreePool(first);
  ExFreePool(third);
}

TEST(EventTest, SynchronizationEventWakesOneWaitAndResets) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  LONGLONG timeout = -10'000;  // 1 ms
  EXPECT_EQ(KeWaitForSingleObject(&event, &timeout), STATUS_TIMEOUT);
  std::thread setter([&] { KeSetEvent(&event, 0, FALSE); });
  // A null timeout waits without limit, and the signal stays set until a wait takes it, so either
  // thread may get there first.
  EXPECT_EQ(KeWaitForSingleObject(&event, nullptr), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(KeWaitForSingleObject(&event, &timeout), STATUS_TIMEOUT);
}

}  // namespace
