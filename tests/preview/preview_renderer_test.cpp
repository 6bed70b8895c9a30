// The preview renderer with its own preview image, on the platform's software Direct3D 9.
#include "engine/preview/preview_renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/preview/preview_image.h"
#include "tests/preview/test_picture.h"
#include "tests/support/test_environment.h"

namespace {

using platform::Direct3DSurface9;
using test_support::ScopedEnvironmentVariable;

// Drives a PreviewRenderer against a PreviewImage that the fixture owns, and checks the surface it
// hands back through size, alpha, sample count, adapter, device loss and display changes. Settings
// calls take effect at the next GetBackBufferNoRef, which makes or replaces the surface. Render
// then moves a published picture into that surface and clears the image's ready flag. Tests
// therefore set the size, fetch the surface, publish and render, in that order.
class PreviewRendererTest : public ::testing::Test {
 protected:
  PreviewRendererTest() { image_.pixels = pixels_.data(); }

  Direct3DSurface9* BackBuffer() {
    Direct3DSurface9* surface = nullptr;
    EXPECT_EQ(renderer_.GetBackBufferNoRef(&surface), 0);
    return surface;
  }
  void PublishPicture() { preview_test::PublishTestPicture(image_); }
  // The surface as the host reads it.
  static platform::SurfacePixels* View(Direct3DSurface9* s) {
    // HostSurface gives an untyped pointer; the cast holds only for the software Direct3D 9, whose
    // surfaces are SurfacePixels.
    return static_cast<platform::SurfacePixels*>(s->HostSurface());
  }
  // Rows are pitch bytes apart, which need not equal width x 4. Pixel (7, 3) starts at bits + 3 *
  // pitch + 28, with blue first.
  static const uint8_t* At(Direct3DSurface9* s, uint32_t x, uint32_t y) {
    return View(s)->bits + y * View(s)->pitch + x * 4;
  }

  // Declared before the image and renderer, so it is destroyed after both and the image's pixel
  // pointer stays valid throughout.
  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(64 * 64 * 4);
  PreviewImage image_;
  PreviewRenderer renderer_{image_};
};

TEST_F(PreviewRendererTest, FirstBackBufferIs1024SquareWithoutAlphaAndTheSameSizeDoesNotRebuild) {
  Direct3DSurface9* first = BackBuffer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->width(), 1024u);
  EXPECT_EQ(first->height(), 1024u);
  EXPECT_EQ(first->format(), platform::D3DFMT_X8R8G8B8);
  EXPECT_EQ(renderer_.adapter_count(), 1u);  // the headless machine's one display
  renderer_.SetSize(1024, 1024);
  EXPECT_FALSE(renderer_.settings_changed());
  EXPECT_EQ(BackBuffer(), first);
  renderer_.SetSize(640, 360);
  renderer_.SetAlpha(true);
  Direct3DSurface9* second = BackBuffer();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->width(), 640u);
  EXPECT_EQ(second->height(), 360u);
  EXPECT_EQ(second->format(), platform::D3DFMT_A8R8G8B8);
}

TEST_F(PreviewRendererTest, SampleCountNeedsTheExDeviceAndASupportedCount) {
  struct Case {
    const char* no_ex;
    // Four samples are granted only with Ex; 16 and 1 fall back to 0 even there.
    uint32_t requested, expected;
  } cases[] = {{"1", 4, 0}, {nullptr, 4, 4}, {nullptr, 16, 0}, {nullptr, 1, 0}};
  for (const Case& c : cases) {
    // Set before the renderer exists, because its devices are made under this setting; hence a new
    // renderer per case rather than the fixture's.
    ScopedEnvironmentVariable ex("ZELVO_D3D9_NO_EX", c.no_ex);
    PreviewRenderer renderer(image_);
    renderer.SetNumDesiredSamples(c.requested);
    Direct3DSurface9* surface = nullptr;
    ASSERT_EQ(renderer.GetBackBufferNoRef(&surface), 0);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(renderer.sample_count(), c.expected) << c.requested << (c.no_ex ? " without Ex" : " with Ex");
    EXPECT_EQ(surface->samples(), c.expected);
    EXPECT_EQ(surface->lockable(), c.no_ex != nullptr);
  }
}

TEST_F(PreviewRendererTest, AdapterFollowsTheMonitorOfThePointAndStaysForAPointOutside) {
  // The second display covers x from 1920 up to 3200, so (2000, 10) lies on it and (5, 5) on the
  // first.
  ScopedEnvironmentVariable displays("ZELVO_DISPLAYS", "0,0,1920,1080;1920,0,1280,1024");
  renderer_.SetAdapter(2000, 10);  // nothing to choose from yet
  EXPECT_EQ(renderer_.current_adapter(), -1);
  Direct3DSurface9* on_first = BackBuffer();
  EXPECT_EQ(renderer_.adapter_count(), 2u);
  EXPECT_EQ(renderer_.current_adapter(), 0);
  renderer_.SetAdapter(2000, 10);
  EXPECT_EQ(renderer_.current_adapter(), 1);
  // On neither display, so the choice stays at adapter 1 instead of falling back to 0.
  renderer_.SetAdapter(-5000, 20000);
  EXPECT_EQ(renderer_.current_adapter(), 1);
  Direct3DSurface9* on_second = BackBuffer();
  EXPECT_NE(on_second, on_first);
  renderer_.SetAdapter(5, 5);
  // The same pointer as at the start: each adapter keeps its own surface, and switching back
  // doesn't rebuild it.
  EXPECT_EQ(BackBuffer(), on_first);
}

TEST_F(PreviewRendererTest, RenderStretchesANewPictureOnceAndLeavesTheSurfaceOtherwise) {
  EXPECT_EQ(renderer_.Render(), 0);  // no devices yet
  renderer_.SetSize(8, 4);
  Direct3DSurface9* surface = BackBuffer();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(renderer_.Render(), 0);  // nothing new
  EXPECT_EQ(At(surface, 0, 0)[0], 0);

  PublishPicture();
  EXPECT_EQ(renderer_.Render(), 0);
  EXPECT_FALSE(image_.ready.load());
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      const uint8_t* p = At(surface, x, y);
      const preview_test::Bgr expected = preview_test::StretchedTestPixel(x, y);
      ASSERT_EQ(p[0], expected.b) << x << "," << y;
      ASSERT_EQ(p[1], expected.g);
      ASSERT_EQ(p[2], expected.r);
      ASSERT_EQ(p[3], 255);
    }
  }
  // The stretched picture has blue 10 here, so a 7 that survives the next Render proves nothing
  // was copied again.
  View(surface)->bits[0] = 7;  // the surface as the host left it
  EXPECT_EQ(renderer_.Render(), 0);
  EXPECT_EQ(View(surface)->bits[0], 7);
}

TEST_F(PreviewRendererTest, LostDeviceKeepsThePictureAndIsRebuiltAtTheNextBackBuffer) {
  renderer_.SetSize(8, 4);
  ASSERT_NE(BackBuffer(), nullptr);
  platform::SimulateDeviceLoss();
  PublishPicture();
  EXPECT_EQ(renderer_.Render(), platform::D3DERR_DEVICELOST);
  EXPECT_TRUE(image_.ready.load());  // copied again after the rebuild
  Direct3DSurface9* rebuilt = BackBuffer();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->width(), 8u);
  EXPECT_EQ(renderer_.Render(), 0);
  EXPECT_FALSE(image_.ready.load());
  // The last pixel comes from source index 3 / 2 * 4 + 7 / 2 = 7, whose blue is 10 * 8 = 80.
  EXPECT_EQ(At(rebuilt, 7, 3)[0], 80);
}

TEST_F(PreviewRendererTest, DisplayChangeGivesNoSurfaceOnceThenANewOne) {
  ASSERT_NE(BackBuffer(), nullptr);
  PreviewRenderer::OnDisplayChange();
  // A non-null start value, so the null below must have been written by the call.
  Direct3DSurface9* surface = reinterpret_cast<Direct3DSurface9*>(1);
  EXPECT_EQ(renderer_.GetBackBufferNoRef(&surface), 0);
  EXPECT_EQ(surface, nullptr);
  EXPECT_EQ(renderer_.adapter_count(), 0u);
  EXPECT_NE(BackBuffer(), nullptr);
}

}  // namespace
