// The desktop app's engine host and preview pump against a stand-in engine table: the export
// order, callbacks from engine threads turned into queued events with one wake per batch, the
// answers the engine needs at once (format choice, passcode hash), and the preview buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tools/desktop_app/engine_host.h"
#include "tools/desktop_app/preview_pump.h"

namespace desktop {
namespace {

// What the stand-in engine saw, and the callbacks it was given.
struct Fake {
  std::vector<std::string> calls;
  ZStatusCallback status = nullptr;
  ZPhoneListCallback phone_list[4] = {};
  ZFormatListCallback format_list[4] = {};
  ZPasscodeLookup lookup[4] = {};
  ZVideoSizeCallback video_size[4] = {};
  ZPreviewSurface surface{};
  std::vector<uint8_t> bits;
  int opened = 0;
};
Fake* g_fake = nullptr;

EngineLibrary FakeEngine() {
  EngineLibrary e;
  e.EInitialize = [](int count, ZStatusCallback cb) {
    g_fake->calls.push_back("EInitialize " + std::to_string(count));
    g_fake->status = cb;
  };
  e.SetCallback = [](uint32_t i, ZButtonCallback, ZVideoSizeCallback vs, ZPhoneListCallback pl,
                     ZValuesU32Callback, ZValues20Callback, ZValues21Callback, ZValuesU32Callback,
                     ZFocusDistanceCallback, ZNameListCallback, ZFormatListCallback fl) {
    g_fake->calls.push_back("SetCallback " + std::to_string(i));
    g_fake->phone_list[i] = pl;
    g_fake->format_list[i] = fl;
    g_fake->video_size[i] = vs;
  };
  e.SetIdleCallback = [](uint32_t i, ZPasscodeLookup l) { g_fake->lookup[i] = l; };
  e.EOpen = []() {
    const int i = g_fake->opened++;
    g_fake->calls.push_back("EOpen");
    g_fake->status(i, 0);  // as the engine does, on the host's thread
    return i;
  };
  e.EUninitialize = [](uint32_t i) { g_fake->calls.push_back("EUninitialize " + std::to_string(i)); };
  e.Destroy = []() { g_fake->calls.push_back("Destroy"); };
  e.SetSize = [](uint32_t w, uint32_t h) {
    g_fake->calls.push_back("SetSize " + std::to_string(w) + "x" + std::to_string(h));
    g_fake->surface.width = w;
    g_fake->surface.height = h;
    g_fake->surface.pitch = w * 4 + 16;  // padded rows
    g_fake->bits.assign(size_t{g_fake->surface.pitch} * h, 0);
    for (uint32_t y = 0; y < h; ++y) g_fake->bits[size_t{y} * g_fake->surface.pitch] = uint8_t(y + 1);
    g_fake->surface.bits = g_fake->bits.data();
    return Z_S_OK;
  };
  e.GetBackBufferNoRef = [](void** out) {
    *out = g_fake->surface.bits ? &g_fake->surface : nullptr;
    return Z_S_OK;
  };
  e.Render = []() { return Z_S_OK; };
  return e;
}

class EngineHostTest : public ::testing::Test {
 protected:
  void SetUp() override { g_fake = &fake_; }
  void TearDown() override { g_fake = nullptr; }
  static void CountWake(void* self) { ++static_cast<EngineHostTest*>(self)->wakes_; }
  Fake fake_;
  std::atomic<int> wakes_{0};
};

TEST_F(EngineHostTest, StartsInOrderAndStopsEverySlot) {
  const EngineLibrary engine = FakeEngine();
  PasscodeStore store;
  {
    EngineHost host(engine, &store, &CountWake, this);
    ASSERT_TRUE(host.Start(2));
    EngineHost second(engine, &store, &CountWake, this);
    EXPECT_FALSE(second.Start(1));  // one host per process
    const std::vector<std::string> start = {"EInitialize 2", "SetCallback 0", "SetCallback 1",
                                            "SetCallback 2", "SetCallback 3", "EOpen", "EOpen"};
    EXPECT_EQ(fake_.calls, start);
    // The open results came back on this thread as queued events.
    const auto events = host.Drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, EngineEvent::kStatus);
    EXPECT_EQ(events[1].camera, 1);
    fake_.calls.clear();
  }  // destruction stops
  const std::vector<std::string> stop = {"EUninitialize 0", "EUninitialize 1", "EUninitialize 2",
                                         "EUninitialize 3", "Destroy"};
  EXPECT_EQ(fake_.calls, stop);
  // After the stop a late callback reaches nobody.
  fake_.phone_list[0](0, 0, "1", "late", 0);
}

TEST_F(EngineHostTest, CallbacksFromEngineThreadsQueueWithOneWakePerBatch) {
  const EngineLibrary engine = FakeEngine();
  PasscodeStore store;
  EngineHost host(engine, &store, &CountWake, this);
  ASSERT_TRUE(host.Start(1));
  host.Drain();
  wakes_ = 0;

  host.SetFormatChoice(0, 4);
  int format_answer = -1;
  std::thread engine_thread([&] {
    fake_.phone_list[0](0, 0, "42", "Pixel [WiFi]", 1);
    fake_.phone_list[0](0, 1, "7", nullptr, 0);  // a missing text is no crash
    format_answer = fake_.format_list[0](0, "Automatic/640 x 360");
    fake_.video_size[0](0, 1280, 720);
    fake_.status(0, 3);
  });
  engine_thread.join();
  EXPECT_EQ(format_answer, 4);
  EXPECT_EQ(wakes_.load(), 1);  // the queue was empty once

  const auto events = host.Drain();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, EngineEvent::kPhone);
  EXPECT_EQ(events[0].text, "42");
  EXPECT_EQ(events[0].text2, "Pixel [WiFi]");
  EXPECT_EQ(events[0].b, 1);
  EXPECT_EQ(events[1].text2, "");
  EXPECT_EQ(events[2].kind, EngineEvent::kFormats);
  EXPECT_EQ(events[3].a, 1280);
  EXPECT_EQ(events[4].a, 3);
  EXPECT_TRUE(host.Drain().empty());
}

TEST_F(EngineHostTest, PasscodeLookupAsksTheUserThenAnswersWithTheHash) {
  const EngineLibrary engine = FakeEngine();
  PasscodeStore store;
  EngineHost host(engine, &store, &CountWake, this);
  ASSERT_TRUE(host.Start(1));
  host.Drain();
  uint8_t id[16];
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(i);
  const std::string id_bytes(reinterpret_cast<const char*>(id), 16);

  EXPECT_EQ(fake_.lookup[0](0, id, "Pixel"), 0u);
  auto events = host.Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EngineEvent::kPasscode);
  EXPECT_EQ(events[0].text, id_bytes);
  EXPECT_EQ(events[0].b, 0);

  store.Remember(id_bytes, 1234);
  EXPECT_EQ(fake_.lookup[0](0, id, "Pixel"), 1234u);
  EXPECT_TRUE(host.Drain().empty());
  // Challenged again without streaming: wrong passcode, the user is asked again.
  EXPECT_EQ(fake_.lookup[0](0, id, "Pixel"), 0u);
  events = host.Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].b, 1);

  // Streaming confirms a hash: a later challenge (a reconnect) gets it again.
  store.Remember(id_bytes, 55);
  EXPECT_EQ(fake_.lookup[0](0, id, "Pixel"), 55u);
  fake_.status(0, 3);
  EXPECT_EQ(fake_.lookup[0](0, id, "Pixel"), 55u);
}

TEST(FitInsideTest, KeepsTheVideoAspect) {
  struct Case {
    Size area, video, want;
  } cases[] = {
      {{1280, 720}, {1280, 720}, {1280, 720}},
      {{1000, 1000}, {1280, 720}, {1000, 562}},
      {{1000, 300}, {1280, 720}, {533, 300}},
      {{800, 600}, {0, 0}, {800, 600}},        // size not known yet: the whole area
      {{0, 600}, {1280, 720}, {0, 0}},          // nothing to draw on
      {{1, 1000}, {3840, 2160}, {1, 1}},        // never below one pixel
      {{640, 480}, {720, 1280}, {270, 480}},    // portrait
  };
  for (const Case& c : cases) {
    const Size got = FitInside(c.area, c.video);
    EXPECT_EQ(got.width, c.want.width) << c.area.width << "x" << c.area.height;
    EXPECT_EQ(got.height, c.want.height) << c.area.width << "x" << c.area.height;
  }
}

TEST_F(EngineHostTest, PreviewPumpSizesTheSurfaceOnceAndRendersEveryFrame) {
  const EngineLibrary engine = FakeEngine();
  PreviewPump pump(engine);
  PreviewPump::Frame frame;
  EXPECT_FALSE(pump.Step({0, 0}, &frame));
  EXPECT_TRUE(pump.Resizes({64, 32}));
  ASSERT_TRUE(pump.Step({64, 32}, &frame));
  EXPECT_EQ(frame.width, 64);
  EXPECT_EQ(frame.height, 32);
  EXPECT_EQ(frame.stride, 64 * 4 + 16);  // the surface's own rows
  EXPECT_EQ(frame.pixels[31 * frame.stride], 32);

  // Same size: no SetSize again.
  fake_.calls.clear();
  EXPECT_FALSE(pump.Resizes({64, 32}));
  ASSERT_TRUE(pump.Step({64, 32}, &frame));
  EXPECT_TRUE(fake_.calls.empty());
  ASSERT_TRUE(pump.Step({32, 16}, &frame));
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"SetSize 32x16"});

  // No surface (after a display change): nothing to draw.
  fake_.surface.bits = nullptr;
  EXPECT_FALSE(pump.Step({32, 16}, &frame));
}

}  // namespace
}  // namespace desktop
