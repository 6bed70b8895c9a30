// Preview end to end: the instance chosen with ESetActiveIdx puts its decoded pictures into the
// preview surface the host reads, stretched to the surface's size.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/output/output_format.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/engine_host.h"
#include "tools/phone_simulator/test_picture.h"

namespace e2e {
namespace {

constexpr int kTolerance = 45;

// The test picture's four quadrant colours at the probe points of a surface, as a host reads it.
bool SurfaceShowsTestPicture(const ZPreviewSurface& s, std::string* seen) {
  bool all = true;
  seen->clear();
  for (int q = 0; q < 4; ++q) {
    const uint32_t x = static_cast<uint32_t>(sim::ProbeX(q) * s.width);
    const uint32_t y = static_cast<uint32_t>(sim::ProbeY(q) * s.height);
    const uint8_t* p = s.bits + y * s.pitch + x * 4;
    const sim::Rgb want = sim::kQuadrantColours[q];
    all = all && std::abs(p[2] - want.r) <= kTolerance && std::abs(p[1] - want.g) <= kTolerance &&
          std::abs(p[0] - want.b) <= kTolerance;
    *seen += " q" + std::to_string(q) + "=(" + std::to_string(p[2]) + "," + std::to_string(p[1]) + "," +
             std::to_string(p[0]) + ")";
  }
  return all;
}

// Asks for the surface and renders, as a host does per display frame, until the test picture
// shows or the time is up.
bool WaitForPreview(const EngineExports& api, uint32_t width, uint32_t height, std::string* seen) {
  const auto deadline = std::chrono::steady_clock::now() + kEventTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    void* surface = nullptr;
    if (api.SetSize(width, height) == 0 && api.GetBackBufferNoRef(&surface) == 0 && surface != nullptr &&
        api.Render() == 0) {
      const auto* view = static_cast<const ZPreviewSurface*>(surface);
      if (view->width != width || view->height != height) return *seen = "surface size", false;
      if (SurfaceShowsTestPicture(*view, seen)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  return false;
}

using PreviewTest = OnePhoneTest<>;

TEST_F(PreviewTest, ActiveInstanceStreamsIntoThePreviewSurfaceAtItsSize) {
  channel_->Request(640, 360, 30.0f, kOutputRgb24);
  ASSERT_NO_FATAL_FAILURE(StartPhone({"--iface", "veth1", "--name", "PreviewPhone", "--formats",
                                      "640x360@30,1280x720@30,3840x2160@30"},
                                     &phone_));
  std::string error;
  ASSERT_TRUE(host_.Start(1, &error)) << error;
  const EngineExports& api = host_.api();
  size_t st = 0;
  Expect(host_.log(), Event("status", {{"index", "0"}, {"code", "3"}}), &st, "Streaming");

  api.ESetActiveIdx(0);
  std::string seen;
  EXPECT_TRUE(WaitForPreview(api, 320, 180, &seen)) << seen;
  // A surface of another shape gets the same picture stretched onto it.
  EXPECT_TRUE(WaitForPreview(api, 200, 300, &seen)) << seen;

  // A 3840-wide stream reaches the preview halved, and still the whole picture.
  channel_->Request(3840, 2160, 30.0f, kOutputYuy2);
  size_t ev = 0;
  Expect(host_.log(), Event("size", {{"index", "0"}, {"width", "3840"}, {"height", "2160"}}), &ev,
         "3840x2160 pictures decoded");
  // Take what the preview image may still hold from before, then watch a fresh surface: only
  // pictures decoded from now on can reach it.
  void* surface = nullptr;
  ASSERT_EQ(api.GetBackBufferNoRef(&surface), 0);
  ASSERT_EQ(api.Render(), 0);
  EXPECT_TRUE(WaitForPreview(api, 480, 270, &seen)) << seen;
  api.Destroy();
}

}  // namespace
}  // namespace e2e
