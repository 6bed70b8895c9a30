/*
 * Puts the shared preview image on one adapter's render target. Init makes the device the other
 * calls work on, CreateRenderTarget binds a target to it, and Render copies the pixels through a
 * cached offscreen surface onto whatever target is bound. Before Init has succeeded, Render
 * reports success without drawing, while CheckDevice and CreateRenderTarget return
 * D3DERR_INVALIDCALL.
 */
#include "engine/preview/adapter_renderer.h"

#include <cstring>

#include "engine/preview/preview_image.h"

using namespace platform;

// Unbinds the target while it still exists; the members then go in reverse order, both surfaces
// before the device.
AdapterRenderer::~AdapterRenderer() {
  if (device_) device_->SetRenderTarget(0, nullptr);
}

HRESULT AdapterRenderer::Init(const Direct3D9& d3d, const void* window, uint32_t adapter) {
  D3DCAPS9 caps;
  HRESULT hr = d3d.GetDeviceCaps(adapter, D3DDEVTYPE_HAL, &caps);
  if (hr != D3D_OK) return hr;
  const uint32_t vertex = (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                                                                          : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  D3DPRESENT_PARAMETERS parameters;  // 1 x 1 back buffer of the device's choice, windowed
  // Without D3DCREATE_FPU_PRESERVE, Direct3D 9 may switch the calling thread to single-precision
  // floating point.
  hr = d3d.CreateDevice(adapter, D3DDEVTYPE_HAL, window,
                        vertex | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE, &parameters, &device_);
  if (hr != D3D_OK) return hr;
  device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  device_->SetRenderState(D3DRS_LIGHTING, 0);
  return D3D_OK;
}

HRESULT AdapterRenderer::CheckDevice() const {
  if (!device_) return D3DERR_INVALIDCALL;
  return device_->is_ex() ? device_->CheckDeviceState(nullptr) : device_->TestCooperativeLevel();
}

HRESULT AdapterRenderer::CreateRenderTarget(uint32_t width, uint32_t height, D3DFORMAT format, uint32_t samples) {
  if (!device_) return D3DERR_INVALIDCALL;
  device_->SetRenderTarget(0, nullptr);
  render_target_.reset();
  // Lockable only on a plain device; an Ex device's host reads it through a shared surface.
  HRESULT hr = device_->CreateRenderTarget(width, height, format, samples, 0, !device_->is_ex(), &render_target_);
  if (hr != D3D_OK) return hr;
  return device_->SetRenderTarget(0, render_target_.get());
}

HRESULT AdapterRenderer::Render(PreviewImage& image) {
  if (!image.ready.load(std::memory_order_acquire) || image.width <= 0 || image.height <= 0 || !device_) {
    return D3D_OK;
  }
  // The size is stored before creation, so the null check is what makes a failed creation run
  // again for the same size.
  if (image.width != offscreen_width_ || image.height != offscreen_height_ || !offscreen_) {
    offscreen_width_ = image.width;
    offscreen_height_ = image.height;
    offscreen_.reset();
    HRESULT hr = device_->CreateOffscreenPlainSurface(image.width, image.height, D3DFMT_X8R8G8B8, &offscreen_);
    if (hr != D3D_OK) return hr;
  }
  D3DLOCKED_RECT locked;
  HRESULT hr = offscreen_->LockRect(&locked);
  if (hr != D3D_OK) return hr;
  const size_t row = static_cast<size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    // Row by row because Pitch may exceed the packed row, which is 7680 bytes for a width of 1920.
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + static_cast<size_t>(y) * locked.Pitch,
                image.pixels + row * y, row);
  }
  offscreen_->UnlockRect();
  Direct3DSurface9* target = nullptr;
  hr = device_->GetRenderTarget(0, &target);
  if (hr != D3D_OK) return hr;
  hr = device_->StretchRect(offscreen_.get(), target);
  if (hr != D3D_OK) return hr;
  // Cleared last, as the present step may overwrite pixels and size from here on. The error
  // returns above leave it set, so the same picture is tried again.
  image.ready.store(false, std::memory_order_release);
  return D3D_OK;
}
