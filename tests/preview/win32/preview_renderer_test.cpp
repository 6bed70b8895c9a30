// The preview renderer on the system's Direct3D 9 (under Wine: wined3d on the X display, so
// these need Xvfb), and the surface engine.dll hands a host.
//
// The engine headers come first: the system's headers define some of their names as macros.
#include "engine/preview/preview_image.h"
#include "engine/preview/preview_renderer.h"
#include "engine/api/engine_api.h"
#include "tests/preview/test_picture.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <d3d9.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class ScopedNoEx {
 public:
  ScopedNoEx() { _putenv_s("ZELVO_D3D9_NO_EX", "1"); }
  ~ScopedNoEx() { _putenv_s("ZELVO_D3D9_NO_EX", ""); }
};

bool HaveDisplay() { return GetSystemMetrics(SM_CXSCREEN) > 0; }

IDirect3DSurface9* Native(platform::Direct3DSurface9* surface) {
  return surface ? static_cast<IDirect3DSurface9*>(surface->HostSurface()) : nullptr;
}

D3DSURFACE_DESC Describe(IDirect3DSurface9* surface) {
  D3DSURFACE_DESC desc{};
  EXPECT_EQ(surface->GetDesc(&desc), S_OK);
  return desc;
}

// The surface's pixels as B, G, R bytes per pixel, rows top first, read as a host would: locked
// directly where the surface is lockable, else copied into system memory first.
std::vector<uint8_t> ReadBack(IDirect3DSurface9* surface, bool lockable) {
  const D3DSURFACE_DESC desc = Describe(surface);
  std::vector<uint8_t> out;
  IDirect3DSurface9* source = surface;
  IDirect3DDevice9* device = nullptr;
  if (!lockable) {
    EXPECT_EQ(surface->GetDevice(&device), S_OK);
    if (!device) return out;
    EXPECT_EQ(device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, &source,
                                                  nullptr),
              S_OK);
    EXPECT_EQ(device->GetRenderTargetData(surface, source), S_OK);
  }
  D3DLOCKED_RECT locked{};
  if (source && source->LockRect(&locked, nullptr, D3DLOCK_READONLY) == S_OK) {
    for (UINT y = 0; y < desc.Height; ++y) {
      for (UINT x = 0; x < desc.Width; ++x) {
        const uint8_t* p = static_cast<const uint8_t*>(locked.pBits) + y * locked.Pitch + x * 4;
        out.insert(out.end(), p, p + 3);
      }
    }
    source->UnlockRect();
  }
  if (!lockable) {
    if (source) source->Release();
    device->Release();
  }
  return out;
}

class PreviewRendererTest : public ::testing::Test {
 protected:
  PreviewRendererTest() { image_.pixels = pixels_.data(); }

  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "no display";
  }

  platform::Direct3DSurface9* BackBuffer(PreviewRenderer& renderer) {
    platform::Direct3DSurface9* surface = nullptr;
    EXPECT_EQ(renderer.GetBackBufferNoRef(&surface), 0);
    return surface;
  }

  // Renders the test picture onto an 8 x 4 target and checks every pixel.
  void ExpectPictureRendered(PreviewRenderer& renderer, bool lockable) {
    renderer.SetSize(8, 4);
    platform::Direct3DSurface9* surface = BackBuffer(renderer);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(renderer.Render(), 0);  // nothing new yet
    preview_test::PublishTestPicture(image_);
    ASSERT_EQ(renderer.Render(), 0);
    EXPECT_FALSE(image_.ready.load());
    const std::vector<uint8_t> seen = ReadBack(Native(surface), lockable);
    ASSERT_EQ(seen.size(), 8u * 4 * 3);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x) {
        const uint8_t* p = &seen[(y * 8 + x) * 3];
        const preview_test::Bgr expected = preview_test::StretchedTestPixel(x, y);
        ASSERT_EQ(p[0], expected.b) << x << "," << y;
        ASSERT_EQ(p[1], expected.g) << x << "," << y;
        ASSERT_EQ(p[2], expected.r) << x << "," << y;
      }
    }
  }

  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(64 * 64 * 4);
  PreviewImage image_;
};

TEST_F(PreviewRendererTest, BackBufferIsTheSystemsRenderTargetAndTheSameSizeDoesNotRebuild) {
  PreviewRenderer renderer(image_);
  platform::Direct3DSurface9* first = BackBuffer(renderer);
  ASSERT_NE(first, nullptr);
  EXPECT_GE(renderer.adapter_count(), 1u);
  EXPECT_EQ(renderer.current_adapter(), 0);
  const D3DSURFACE_DESC desc = Describe(Native(first));
  EXPECT_EQ(desc.Width, 1024u);
  EXPECT_EQ(desc.Height, 1024u);
  EXPECT_EQ(desc.Format, ::D3DFMT_X8R8G8B8);
  EXPECT_EQ(desc.Usage & D3DUSAGE_RENDERTARGET, static_cast<DWORD>(D3DUSAGE_RENDERTARGET));
  renderer.SetSize(1024, 1024);
  EXPECT_EQ(BackBuffer(renderer), first);

  renderer.SetSize(640, 360);
  renderer.SetAlpha(true);
  platform::Direct3DSurface9* second = BackBuffer(renderer);
  ASSERT_NE(second, nullptr);
  const D3DSURFACE_DESC resized = Describe(Native(second));
  EXPECT_EQ(resized.Width, 640u);
  EXPECT_EQ(resized.Height, 360u);
  EXPECT_EQ(resized.Format, ::D3DFMT_A8R8G8B8);
}

TEST_F(PreviewRendererTest, PictureReachesTheExDevicesRenderTarget) {
  ASSERT_TRUE(platform::Direct3D9::ExAvailable());
  PreviewRenderer renderer(image_);
  ExpectPictureRendered(renderer, false);
}

TEST_F(PreviewRendererTest, WithoutExThePictureIsInALockableTargetAndSamplesAreDropped) {
  ScopedNoEx no_ex;
  PreviewRenderer renderer(image_);
  renderer.SetNumDesiredSamples(4);
  ExpectPictureRendered(renderer, true);
  EXPECT_EQ(renderer.sample_count(), 0u);
}

TEST_F(PreviewRendererTest, DisplayChangeGivesNoSurfaceOnceThenANewOne) {
  PreviewRenderer renderer(image_);
  ASSERT_NE(BackBuffer(renderer), nullptr);
  PreviewRenderer::OnDisplayChange();
  platform::Direct3DSurface9* surface = reinterpret_cast<platform::Direct3DSurface9*>(1);
  EXPECT_EQ(renderer.GetBackBufferNoRef(&surface), 0);
  EXPECT_EQ(surface, nullptr);
  EXPECT_EQ(renderer.adapter_count(), 0u);
  EXPECT_NE(BackBuffer(renderer), nullptr);
}

// What a host gets from the DLL's export is the system's own surface.
TEST(EngineDllPreviewTest, GetBackBufferNoRefHandsTheHostADirect3DSurface) {
  if (!HaveDisplay()) GTEST_SKIP() << "no display";
  const std::string path = ZELVO_ENGINE_DLL;
  HMODULE dll = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
  ASSERT_NE(dll, nullptr) << GetLastError();
  const auto get_back_buffer = reinterpret_cast<decltype(&::GetBackBufferNoRef)>(
      reinterpret_cast<void*>(GetProcAddress(dll, "GetBackBufferNoRef")));
  const auto set_size =
      reinterpret_cast<decltype(&::SetSize)>(reinterpret_cast<void*>(GetProcAddress(dll, "SetSize")));
  const auto render = reinterpret_cast<decltype(&::Render)>(reinterpret_cast<void*>(GetProcAddress(dll, "Render")));
  const auto destroy =
      reinterpret_cast<decltype(&::Destroy)>(reinterpret_cast<void*>(GetProcAddress(dll, "Destroy")));
  ASSERT_TRUE(get_back_buffer && set_size && render && destroy);

  ASSERT_EQ(set_size(320, 180), 0);
  void* surface = nullptr;
  ASSERT_EQ(get_back_buffer(&surface), 0);
  ASSERT_NE(surface, nullptr);
  auto* host = static_cast<IUnknown*>(surface);
  IDirect3DSurface9* d3d_surface = nullptr;
  ASSERT_EQ(host->QueryInterface(__uuidof(IDirect3DSurface9), reinterpret_cast<void**>(&d3d_surface)), S_OK);
  const D3DSURFACE_DESC desc = Describe(d3d_surface);
  EXPECT_EQ(desc.Width, 320u);
  EXPECT_EQ(desc.Height, 180u);
  EXPECT_EQ(desc.Format, ::D3DFMT_X8R8G8B8);
  d3d_surface->Release();
  EXPECT_EQ(render(), 0);
  destroy();
  FreeLibrary(dll);
}

}  // namespace
