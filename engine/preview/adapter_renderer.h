#pragma once

#include <cstdint>
#include <memory>

#include "platform/direct3d9.h"

struct PreviewImage;

// One display adapter's device, render target and offscreen surface. Host thread only.
class AdapterRenderer {
 public:
  AdapterRenderer() = default;
  virtual ~AdapterRenderer();

  AdapterRenderer(const AdapterRenderer&) = delete;
  AdapterRenderer& operator=(const AdapterRenderer&) = delete;

  // Copies a ready preview image into the offscreen surface and stretches it onto the render
  // target, then hands the image back to the present step. 0 when there was nothing new.
  virtual platform::HRESULT Render(PreviewImage& image);
  virtual platform::HRESULT Init(const platform::Direct3D9& d3d, const void* window, uint32_t adapter);

  platform::Direct3DDevice9* device() const { return device_.get(); }
  platform::Direct3DSurface9* render_target() const { return render_target_.get(); }
  // Replaces the render target (the device points at it).
  platform::HRESULT CreateRenderTarget(uint32_t width, uint32_t height, platform::D3DFORMAT format,
                                       uint32_t samples);
  // Checks the device; a failure (negative) means it must be rebuilt.
  platform::HRESULT CheckDevice() const;

 private:
  std::unique_ptr<platform::Direct3DDevice9> device_;
  std::unique_ptr<platform::Direct3DSurface9> render_target_;
  std::unique_ptr<platform::Direct3DSurface9> offscreen_;
  int offscreen_width_ = 0;
  int offscreen_height_ = 0;
};
