/*
 * Checks how a pool of two slots passes pictures from decoding to presenting: Acquire gives out a
 * slot, MarkReady tags it, TakeReady hands over the oldest and marks it busy, and Release frees
 * it. The waiting tests run Acquire on a second thread and let it start waiting before they move
 * the manual clock or release a slot, so the result does not hang on thread scheduling.
 */
#include "engine/media/frame_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/media/media_test_support.h"
#include "tests/support/manual_clock.h"

namespace {

using media_test::TagOf;

// Decodes two pictures with these tags into the pool, leaving both ready.
void FillBoth(FramePool& pool, float tag0, float tag1) {
  // Needs both slots free. A failed ASSERT here leaves only this helper, and the calling test
  // carries on.
  AVFrame* first = pool.Acquire();
  ASSERT_EQ(first, pool.picture(0));
  pool.MarkReady(first, TagOf(tag0));
  AVFrame* second = pool.Acquire();
  ASSERT_EQ(second, pool.picture(1));
  pool.MarkReady(second, TagOf(tag1));
}

TEST(FramePoolTest, ReadyPicturesArePresentedOldestTagFirstAndSlotOneOnTies) {
  struct Case {
    float tag0, tag1;
    int first_slot;
  };
  // As unsigned bits, -3.0f is 0xC0400000 and 0.5f is 0x3F000000, so a raw comparison would
  // wrongly put slot 1 first.
  const Case cases[] = {
      {1.0f, 2.0f, 0},
      {2.0f, 1.0f, 1},
      {4.5f, 4.5f, 1},
      {-3.0f, 0.5f, 0},    // compared as floats, not as raw bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tag0 << " / " << c.tag1);
    FramePool pool;
    FillBoth(pool, c.tag0, c.tag1);
    FrameTag tag;
    AVFrame* picture = pool.TakeReady(&tag);
    EXPECT_EQ(picture, pool.picture(c.first_slot));
    EXPECT_EQ(tag.value(), c.first_slot == 0 ? c.tag0 : c.tag1);
    EXPECT_EQ(pool.state(c.first_slot), FramePool::kBusy);
    pool.Release(picture);
    EXPECT_EQ(pool.TakeReady(&tag), pool.picture(1 - c.first_slot));
    EXPECT_EQ(pool.TakeReady(&tag), nullptr);
  }
}

// Both slots held by the present step, so Acquire has to wait.
void TakeBoth(FramePool& pool, AVFrame** first, AVFrame** second) {
  FrameTag tag;
  *first = pool.TakeReady(&tag);
  *second = pool.TakeReady(&tag);
  ASSERT_NE(*first, nullptr);
  ASSERT_NE(*second, nullptr);
}

TEST(FramePoolTest, AcquireWithBothSlotsBusyWaitsATenthOfASecondThenReusesTheOlderTag) {
  test_support::ManualClock clock;
  FramePool pool(clock);
  FillBoth(pool, 5.0f, 3.0f);
  AVFrame *first, *second;
  TakeBoth(pool, &first, &second);

  auto acquired = std::async(std::launch::async, [&] { return pool.Acquire(); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(0.099);
  ASSERT_TRUE(clock.WaitForReading());
  EXPECT_EQ(acquired.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "gave up before its tenth of a second";
  // The total is now 0.101 s, just past the limit that 0.099 s fell short of. Slot 1 holds the
  // older tag, 3.0, and is reused although nobody released it.
  clock.Advance(0.002);
  EXPECT_EQ(acquired.get(), pool.picture(1));
  EXPECT_EQ(pool.state(1), FramePool::kBusy);
}

TEST(FramePoolTest, AcquireTakesASlotThatIsReleasedWhileItWaits) {
  test_support::ManualClock clock;  // never moves: only the release can end the wait
  FramePool pool(clock);
  FillBoth(pool, 1.0f, 1.0f);  // a tie would pick slot 1
  AVFrame *busy1, *busy0;
  TakeBoth(pool, &busy1, &busy0);
  ASSERT_EQ(busy0, pool.picture(0));
  auto acquired = std::async(std::launch::async, [&] { return pool.Acquire(); });
  ASSERT_TRUE(clock.WaitForWaiters(1)) << "Acquire did not wait for a slot";
  // Slot 0 is the one released because the timeout path would choose slot 1 on this tie, so
  // getting slot 0 proves the release ended the wait.
  pool.Release(busy0);
  EXPECT_EQ(acquired.get(), pool.picture(0));
  pool.Release(busy1);
}

TEST(FramePoolTest, MarkFailedAndResetFreeBothSlotsAndClearTags) {
  FramePool pool;
  FillBoth(pool, 7.0f, 8.0f);
  // Slot 0 was ready and did not fail, yet it is freed and loses its tag too.
  pool.MarkFailed(pool.picture(1));
  for (int slot = 0; slot < FramePool::kSlots; ++slot) {
    EXPECT_EQ(pool.state(slot), FramePool::kFree);
    EXPECT_EQ(pool.tag(slot).bits, 0u);
  }
  FillBoth(pool, 7.0f, 8.0f);
  pool.Reset();
  for (int slot = 0; slot < FramePool::kSlots; ++slot) {
    EXPECT_EQ(pool.state(slot), FramePool::kFree);
    EXPECT_EQ(pool.tag(slot).bits, 0u);
  }
}

}  // namespace
