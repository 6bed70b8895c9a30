// The preview on the system's Direct3D 9 (under Wine: wined3d on the X display, so these need
// Xvfb), and the surface engine.dll hands a host.
//
// Before it makes its render targets the preview checks the format with usage render target |
// dynamic. Wine 8 refuses that combination, so there GetBackBufferNoRef fails with E_FAIL: the
// tests below check that answer wherever the system refuses, run the renderer's whole path
// wherever it accepts, and run the device, render-target and Render steps through the adapter
// renderer everywhere.
//
// The engine headers come first: the system's headers define some of their names as macros.
#include "engine/preview/adapter_renderer.h"
#include "engine/preview/preview_image.h"
#include "engine/preview/preview_renderer.h"
#include "engine/api/engine_api.h"
#include "platform/hidden_window.h"
#include "tests/preview/test_picture.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <d3d9.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class ScopedNoEx {
 public:
  explicit ScopedNoEx(bool no_ex = true) { _putenv_s("ZELVO_D3D9_NO_EX", no_ex ? "1" : ""); }
  ~ScopedNoEx() { _putenv_s("ZELVO_D3D9_NO_EX", ""); }
};

bool HaveDisplay() { return GetSystemMetrics(SM_CXSCREEN) > 0; }

std::unique_ptr<platform::Direct3D9> MakeDirect3D() {
  std::unique_ptr<platform::Direct3D9> d3d;
  if (!platform::Direct3D9::ExAvailable() || platform::Direct3D9::Direct3DCreate9Ex(32, &d3d) != S_OK) {
    d3d = platform::Direct3D9::Direct3DCreate9(32);
  }
  return d3d;
}

// The preview's check of both its render-target formats on adapter 0.
bool SystemAcceptsThePreviewsFormatCheck() {
  std::unique_ptr<platform::Direct3D9> d3d = MakeDirect3D();
  if (!d3d) return false;
  for (platform::D3DFORMAT format : {platform::D3DFMT_X8R8G8B8, platform::D3DFMT_A8R8G8B8}) {
    if (d3d->CheckDeviceType(0, platform::D3DDEVTYPE_HAL, platform::D3DFMT_X8R8G8B8, format, true) != S_OK ||
        d3d->CheckDeviceFormat(0, platform::D3DDEVTYPE_HAL, platform::D3DFMT_X8R8G8B8,
                               D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC, platform::D3DRTYPE_SURFACE, format) != S_OK) {
      return false;
    }
  }
  return true;
}

constexpr char kRefused[] = "this system (Wine 8 does) refuses a render target with dynamic usage";

IDirect3DSurface9* Native(platform::Direct3DSurface9* surface) {
  return surface ? static_cast<IDirect3DSurface9*>(surface->HostSurface()) : nullptr;
}

D3DSURFACE_DESC Describe(IDirect3DSurface9* surface) {
  D3DSURFACE_DESC desc{};
  EXPECT_EQ(surface->GetDesc(&desc), S_OK);
  return desc;
}

// The surface's pixels as blue, green, red per pixel, top row first, read as a host would:
// locked where the surface is lockable, else copied into system memory first.
std::vector<uint8_t> ReadBack(IDirect3DSurface9* surface, bool lockable) {
  const D3DSURFACE_DESC desc = Describe(surface);
  std::vector<uint8_t> out;
  IDirect3DSurface9* source = surface;
  IDirect3DDevice9* device = nullptr;
  if (!lockable) {
    EXPECT_EQ(surface->GetDevice(&device), S_OK);
    if (!device) return out;
    source = nullptr;
    EXPECT_EQ(device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, &source,
                                                  nullptr),
              S_OK);
    if (source) {
      EXPECT_EQ(device->GetRenderTargetData(surface, source), S_OK);
    }
  }
  D3DLOCKED_RECT locked{};
  if (source && source->LockRect(&locked, nullptr, D3DLOCK_READONLY) == S_OK) {
    for (UINT y = 0; y < desc.Height; ++y) {
      const uint8_t* row = static_cast<const uint8_t*>(locked.pBits) + y * locked.Pitch;
      for (UINT x = 0; x < desc.Width; ++x) out.insert(out.end(), row + x * 4, row + x * 4 + 3);
    }
    source->UnlockRect();
  }
  if (device) {
    if (source) source->Release();
    device->Release();
  }
  return out;
}

// An 8 x 4 surface holds the test picture, doubled.
void ExpectStretchedPicture(IDirect3DSurface9* surface, bool lockable) {
  const std::vector<uint8_t> seen = ReadBack(surface, lockable);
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

class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() { image_.pixels = pixels_.data(); }
  void SetUp() override {
    if (!HaveDisplay()) GTEST_SKIP() << "no display";
  }

  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(64 * 64 * 4);
  PreviewImage image_;
};

// The engine's device, render target and Render on adapter 0, with and without Direct3D 9Ex.
class AdapterRendererTest : public PreviewTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AdapterRendererTest, NewPictureIsStretchedIntoTheRenderTargetOnce) {
  const bool ex = GetParam();
  ScopedNoEx no_ex(!ex);
  std::unique_ptr<platform::Direct3D9> d3d = MakeDirect3D();
  ASSERT_NE(d3d, nullptr);
  ASSERT_EQ(d3d->is_ex(), ex);
  auto window = platform::HiddenWindow::Create("ZelvoAdapterRendererTest", nullptr);
  ASSERT_NE(window, nullptr);
  AdapterRenderer renderer;
  ASSERT_EQ(renderer.Init(*d3d, window->handle(), 0), S_OK);
  ASSERT_NE(renderer.device(), nullptr);
  EXPECT_EQ(renderer.device()->is_ex(), ex);
  EXPECT_GE(renderer.CheckDevice(), 0);
  ASSERT_EQ(renderer.CreateRenderTarget(8, 4, platform::D3DFMT_X8R8G8B8, 0), S_OK);
  IDirect3DSurface9* target = Native(renderer.render_target());
  ASSERT_NE(target, nullptr);
  const D3DSURFACE_DESC desc = Describe(target);
  EXPECT_EQ(desc.Width, 8u);
  EXPECT_EQ(desc.Height, 4u);
  EXPECT_EQ(desc.Format, ::D3DFMT_X8R8G8B8);
  EXPECT_EQ(desc.Usage & D3DUSAGE_RENDERTARGET, static_cast<DWORD>(D3DUSAGE_RENDERTARGET));
  EXPECT_EQ(renderer.render_target()->lockable(), !ex);

  EXPECT_EQ(renderer.Render(image_), S_OK);  // nothing ready: nothing done
  preview_test::PublishTestPicture(image_);
  ASSERT_EQ(renderer.Render(image_), S_OK);
  EXPECT_FALSE(image_.ready.load());
  ExpectStretchedPicture(target, !ex);
  // Replaced while the device still holds the old one.
  EXPECT_EQ(renderer.CreateRenderTarget(4, 4, platform::D3DFMT_X8R8G8B8, 0), S_OK);
  EXPECT_NE(Native(renderer.render_target()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutEx, AdapterRendererTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ex" : "Plain"; });

TEST_F(PreviewTest, BackBufferIsTheSystemsRenderTargetWhereItsFormatCheckPasses) {
  const bool accepted = SystemAcceptsThePreviewsFormatCheck();
  PreviewRenderer renderer(image_);
  platform::Direct3DSurface9* surface = reinterpret_cast<platform::Direct3DSurface9*>(1);
  const platform::HRESULT hr = renderer.GetBackBufferNoRef(&surface);
  EXPECT_GE(renderer.adapter_count(), 1u);  // the devices are made before the check
  if (!accepted) {
    EXPECT_EQ(hr, static_cast<platform::HRESULT>(E_FAIL)) << kRefused;
    EXPECT_EQ(surface, nullptr);
    EXPECT_TRUE(renderer.settings_changed());  // tried again at the next call
    EXPECT_EQ(renderer.GetBackBufferNoRef(&surface), static_cast<platform::HRESULT>(E_FAIL));
    EXPECT_EQ(renderer.Render(), S_OK);
    return;
  }
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(surface, nullptr);
  const D3DSURFACE_DESC desc = Describe(Native(surface));
  EXPECT_EQ(desc.Width, 1024u);
  EXPECT_EQ(desc.Height, 1024u);
  EXPECT_EQ(desc.Format, ::D3DFMT_X8R8G8B8);
  renderer.SetSize(1024, 1024);
  platform::Direct3DSurface9* again = nullptr;
  EXPECT_EQ(renderer.GetBackBufferNoRef(&again), S_OK);
  EXPECT_EQ(again, surface);  // the same size does not rebuild
  renderer.SetSize(640, 360);
  renderer.SetAlpha(true);
  ASSERT_EQ(renderer.GetBackBufferNoRef(&surface), S_OK);
  const D3DSURFACE_DESC resized = Describe(Native(surface));
  EXPECT_EQ(resized.Width, 640u);
  EXPECT_EQ(resized.Height, 360u);
  EXPECT_EQ(resized.Format, ::D3DFMT_A8R8G8B8);
}

// The renderer's whole path, where the system lets it make its render targets.
class PreviewRendererPathTest : public PreviewTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PreviewRendererPathTest, PictureReachesTheBackBufferAndADisplayChangeRebuildsIt) {
  const bool ex = GetParam();
  ScopedNoEx no_ex(!ex);
  if (!SystemAcceptsThePreviewsFormatCheck()) GTEST_SKIP() << kRefused;
  PreviewRenderer renderer(image_);
  renderer.SetSize(8, 4);
  renderer.SetNumDesiredSamples(4);
  platform::Direct3DSurface9* surface = nullptr;
  ASSERT_EQ(renderer.GetBackBufferNoRef(&surface), S_OK);
  ASSERT_NE(surface, nullptr);
  if (!ex) {
    EXPECT_EQ(renderer.sample_count(), 0u);
  }
  if (renderer.sample_count() == 0) {
    preview_test::PublishTestPicture(image_);
    ASSERT_EQ(renderer.Render(), S_OK);
    EXPECT_FALSE(image_.ready.load());
    ExpectStretchedPicture(Native(surface), !ex);
  }
  PreviewRenderer::OnDisplayChange();
  EXPECT_EQ(renderer.GetBackBufferNoRef(&surface), S_OK);
  EXPECT_EQ(surface, nullptr);
  EXPECT_EQ(renderer.GetBackBufferNoRef(&surface), S_OK);
  EXPECT_NE(surface, nullptr);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutEx, PreviewRendererPathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ex" : "Plain"; });

// What a host gets from the DLL's export is the system's own surface.
TEST_F(PreviewTest, EngineDllHandsTheHostTheSystemsSurface) {
  const bool accepted = SystemAcceptsThePreviewsFormatCheck();
  const std::string path = ZELVO_ENGINE_DLL;
  HMODULE dll = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
  ASSERT_NE(dll, nullptr) << GetLastError();
  auto function = [dll](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };
  const auto get_back_buffer = reinterpret_cast<decltype(&::GetBackBufferNoRef)>(function("GetBackBufferNoRef"));
  const auto set_size = reinterpret_cast<decltype(&::SetSize)>(function("SetSize"));
  const auto render = reinterpret_cast<decltype(&::Render)>(function("Render"));
  const auto destroy = reinterpret_cast<decltype(&::Destroy)>(function("Destroy"));
  ASSERT_TRUE(get_back_buffer && set_size && render && destroy);

  EXPECT_EQ(set_size(320, 180), S_OK);
  void* surface = reinterpret_cast<void*>(1);
  const ZHRESULT hr = get_back_buffer(&surface);
  if (accepted) {
    EXPECT_EQ(hr, S_OK);
    ASSERT_NE(surface, nullptr);
    IDirect3DSurface9* d3d_surface = nullptr;
    EXPECT_EQ(static_cast<IUnknown*>(surface)->QueryInterface(__uuidof(IDirect3DSurface9),
                                                               reinterpret_cast<void**>(&d3d_surface)),
              S_OK);
    if (d3d_surface) {
      const D3DSURFACE_DESC desc = Describe(d3d_surface);
      EXPECT_EQ(desc.Width, 320u);
      EXPECT_EQ(desc.Height, 180u);
      d3d_surface->Release();
    }
  } else {
    EXPECT_EQ(hr, static_cast<ZHRESULT>(E_FAIL)) << kRefused;
    EXPECT_EQ(surface, nullptr);
  }
  EXPECT_EQ(render(), S_OK);
  destroy();
  FreeLibrary(dll);
}

}  // namespace
