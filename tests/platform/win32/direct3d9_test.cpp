// Direct3D 9 of the system through the platform layer: a device on a hidden window, a picture
// stretched into a render target and read back. Under Wine this needs an X display (Xvfb).
//
// The platform header comes first: the system's headers define some of its names as macros.
// After them, results are compared with the system's S_OK and the system's usage flags are used.
#include "platform/direct3d9.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <d3d9.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/displays.h"
#include "platform/hidden_window.h"

namespace {

using platform::Direct3D9;
using platform::Direct3DDevice9;
using platform::Direct3DSurface9;

class ScopedNoEx {
 public:
  explicit ScopedNoEx(bool no_ex) { _putenv_s("ZELVO_D3D9_NO_EX", no_ex ? "1" : ""); }
  ~ScopedNoEx() { _putenv_s("ZELVO_D3D9_NO_EX", ""); }
};

// A device on adapter 0, made as the preview makes it, with or without Direct3D 9Ex.
class Direct3D9Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    window_ = platform::HiddenWindow::Create("ZelvoDirect3D9Test", nullptr);
    if (!window_ && GetSystemMetrics(SM_CXSCREEN) == 0) GTEST_SKIP() << "no display";
    ASSERT_NE(window_, nullptr);
    ScopedNoEx no_ex(!GetParam());
    if (GetParam()) {
      ASSERT_TRUE(Direct3D9::ExAvailable());
      ASSERT_EQ(Direct3D9::Direct3DCreate9Ex(32, &d3d_), S_OK);
    } else {
      ASSERT_FALSE(Direct3D9::ExAvailable());
      d3d_ = Direct3D9::Direct3DCreate9(32);
    }
    ASSERT_NE(d3d_, nullptr);
    EXPECT_EQ(d3d_->is_ex(), GetParam());
    ASSERT_GE(d3d_->GetAdapterCount(), 1u);
    platform::D3DCAPS9 caps;
    ASSERT_EQ(d3d_->GetDeviceCaps(0, platform::D3DDEVTYPE_HAL, &caps), S_OK);
    const uint32_t vertex = (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                                                                            : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
    platform::D3DPRESENT_PARAMETERS parameters;
    ASSERT_EQ(d3d_->CreateDevice(0, platform::D3DDEVTYPE_HAL, window_->handle(),
                                 vertex | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE, &parameters, &device_),
              S_OK);
    EXPECT_EQ(device_->is_ex(), GetParam());
    EXPECT_EQ(GetParam() ? device_->CheckDeviceState(nullptr) : device_->TestCooperativeLevel(), S_OK);
  }

  void TearDown() override {
    device_.reset();
    d3d_.reset();
  }

  // A 4 x 2 picture in a new offscreen surface: B = 10 x (index + 1), G = row, R = column.
  std::unique_ptr<Direct3DSurface9> Picture() {
    std::unique_ptr<Direct3DSurface9> picture;
    EXPECT_EQ(device_->CreateOffscreenPlainSurface(4, 2, platform::D3DFMT_X8R8G8B8, &picture), S_OK);
    if (!picture) return nullptr;
    platform::D3DLOCKED_RECT locked;
    EXPECT_EQ(picture->LockRect(&locked), S_OK);
    for (int i = 0; i < 8; ++i) {
      uint8_t* p = static_cast<uint8_t*>(locked.pBits) + (i / 4) * locked.Pitch + (i % 4) * 4;
      p[0] = static_cast<uint8_t>(10 * (i + 1));
      p[1] = static_cast<uint8_t>(i / 4);
      p[2] = static_cast<uint8_t>(i % 4);
      p[3] = 255;
    }
    EXPECT_EQ(picture->UnlockRect(), S_OK);
    return picture;
  }

  // Every pixel of an 8 x 4 X8R8G8B8 surface is the picture's pixel under it, doubled.
  static void ExpectDoubledPicture(const D3DLOCKED_RECT& locked) {
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x) {
        const uint8_t* p = static_cast<const uint8_t*>(locked.pBits) + y * locked.Pitch + x * 4;
        const int i = y / 2 * 4 + x / 2;
        ASSERT_EQ(p[0], 10 * (i + 1)) << x << "," << y;
        ASSERT_EQ(p[1], i / 4) << x << "," << y;
        ASSERT_EQ(p[2], i % 4) << x << "," << y;
      }
    }
  }

  std::unique_ptr<platform::HiddenWindow> window_;
  std::unique_ptr<Direct3D9> d3d_;
  std::unique_ptr<Direct3DDevice9> device_;
};

// The checks the preview makes before it creates its render targets, answered by the system.
// Wine 8 refuses render target together with dynamic usage (D3DERR_NOTAVAILABLE).
TEST_P(Direct3D9Test, RenderTargetFormatChecksGiveTheSystemsAnswer) {
  for (platform::D3DFORMAT format : {platform::D3DFMT_X8R8G8B8, platform::D3DFMT_A8R8G8B8}) {
    EXPECT_EQ(d3d_->CheckDeviceType(0, platform::D3DDEVTYPE_HAL, platform::D3DFMT_X8R8G8B8, format, true), S_OK)
        << format;
    EXPECT_EQ(d3d_->CheckDeviceFormat(0, platform::D3DDEVTYPE_HAL, platform::D3DFMT_X8R8G8B8, D3DUSAGE_RENDERTARGET,
                                      platform::D3DRTYPE_SURFACE, format),
              S_OK)
        << format;
    const platform::HRESULT dynamic =
        d3d_->CheckDeviceFormat(0, platform::D3DDEVTYPE_HAL, platform::D3DFMT_X8R8G8B8,
                                D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC, platform::D3DRTYPE_SURFACE, format);
    EXPECT_TRUE(dynamic == S_OK || dynamic == D3DERR_NOTAVAILABLE) << format << ": " << dynamic;
  }
  EXPECT_LT(d3d_->CheckDeviceType(d3d_->GetAdapterCount(), platform::D3DDEVTYPE_HAL, platform::D3DFMT_X8R8G8B8,
                                  platform::D3DFMT_X8R8G8B8, true),
            0);  // no such adapter
}

// Adapters are numbered by display as MonitorFromPoint numbers them, so the preview can follow
// the host's window.
TEST_P(Direct3D9Test, AdapterMonitorIsTheDisplayHoldingItsTopLeftCorner) {
  const std::vector<platform::DisplayRect> displays = platform::ListDisplays();
  for (uint32_t adapter = 0; adapter < d3d_->GetAdapterCount(); ++adapter) {
    const int display = d3d_->GetAdapterMonitor(adapter);
    ASSERT_GE(display, 0) << adapter;
    ASSERT_LT(display, static_cast<int>(displays.size()));
    EXPECT_EQ(platform::MonitorFromPoint(displays[display].x, displays[display].y), display);
  }
  EXPECT_EQ(d3d_->GetAdapterMonitor(d3d_->GetAdapterCount()), -1);
}

TEST_P(Direct3D9Test, PictureIsStretchedIntoTheRenderTargetTheHostReceives) {
  std::unique_ptr<Direct3DSurface9> target;
  // Lockable only without Ex, as the preview makes it.
  ASSERT_EQ(device_->CreateRenderTarget(8, 4, platform::D3DFMT_X8R8G8B8, 0, 0, !GetParam(), &target), S_OK);
  ASSERT_EQ(device_->SetRenderTarget(0, target.get()), S_OK);
  ASSERT_EQ(device_->SetRenderState(platform::D3DRS_CULLMODE, platform::D3DCULL_NONE), S_OK);
  ASSERT_EQ(device_->SetRenderState(platform::D3DRS_LIGHTING, 0), S_OK);
  std::unique_ptr<Direct3DSurface9> picture = Picture();
  ASSERT_NE(picture, nullptr);
  Direct3DSurface9* current = nullptr;
  ASSERT_EQ(device_->GetRenderTarget(0, &current), S_OK);
  EXPECT_EQ(current, target.get());
  ASSERT_EQ(device_->StretchRect(picture.get(), current), S_OK);

  // What the host holds is the system's own surface.
  auto* host = static_cast<IDirect3DSurface9*>(target->HostSurface());
  ASSERT_NE(host, nullptr);
  IDirect3DSurface9* queried = nullptr;
  ASSERT_EQ(host->QueryInterface(__uuidof(IDirect3DSurface9), reinterpret_cast<void**>(&queried)), S_OK);
  EXPECT_EQ(queried, host);
  queried->Release();
  D3DSURFACE_DESC desc{};
  ASSERT_EQ(host->GetDesc(&desc), S_OK);
  EXPECT_EQ(desc.Width, 8u);
  EXPECT_EQ(desc.Height, 4u);
  EXPECT_EQ(desc.Format, ::D3DFMT_X8R8G8B8);
  EXPECT_EQ(desc.Usage & D3DUSAGE_RENDERTARGET, static_cast<DWORD>(D3DUSAGE_RENDERTARGET));
  EXPECT_EQ(desc.Pool, ::D3DPOOL_DEFAULT);

  if (!GetParam()) {
    platform::D3DLOCKED_RECT locked;
    ASSERT_EQ(target->LockRect(&locked), S_OK);
    ExpectDoubledPicture(D3DLOCKED_RECT{locked.Pitch, locked.pBits});
    EXPECT_EQ(target->UnlockRect(), S_OK);
    return;
  }
  // An Ex device's render target is read back as a host does: into system memory.
  IDirect3DDevice9* device = nullptr;
  ASSERT_EQ(host->GetDevice(&device), S_OK);
  IDirect3DSurface9* copy = nullptr;
  ASSERT_EQ(device->CreateOffscreenPlainSurface(8, 4, ::D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &copy, nullptr), S_OK);
  EXPECT_EQ(device->GetRenderTargetData(host, copy), S_OK);
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY), S_OK);
  ExpectDoubledPicture(locked);
  copy->UnlockRect();
  copy->Release();
  device->Release();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutEx, Direct3D9Test, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ex" : "Plain"; });

}  // namespace
