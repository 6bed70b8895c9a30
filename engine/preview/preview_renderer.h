#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/preview/adapter_renderer.h"
#include "platform/direct3d9.h"
#include "platform/hidden_window.h"

struct PreviewImage;

// The process's preview: one device and render target per display adapter, the current adapter
// following the monitor of the host's window. Host thread only; the preview image is the one
// piece shared with the decode threads, handed over by its ready flag.
class PreviewRenderer {
 public:
  explicit PreviewRenderer(PreviewImage& image);
  ~PreviewRenderer();  // destroys the resources and the hidden window

  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  platform::HRESULT SetSize(uint32_t width, uint32_t height);
  platform::HRESULT SetAlpha(bool use_alpha);
  platform::HRESULT SetNumDesiredSamples(uint32_t samples);
  platform::HRESULT SetAdapter(int32_t x, int32_t y);
  platform::HRESULT GetBackBufferNoRef(platform::Direct3DSurface9** out);
  platform::HRESULT Render();

  // The hidden window's WM_DISPLAYCHANGE: the next GetBackBufferNoRef rebuilds everything.
  static void OnDisplayChange();

  uint32_t surface_width() const { return surface_width_; }
  uint32_t surface_height() const { return surface_height_; }
  uint32_t sample_count() const { return sample_count_; }
  bool settings_changed() const { return settings_changed_; }
  uint32_t adapter_count() const { return adapter_count_; }
  // Index of the current adapter renderer, -1 for none.
  int current_adapter() const;

 private:
  void TestDevices();
  void DestroyResources();
  platform::HRESULT CreateDirect3D();
  platform::HRESULT EnsureRenderers();
  platform::HRESULT ApplySettings();

  PreviewImage& image_;
  std::unique_ptr<platform::Direct3D9> d3d_;  // the Ex object when there is one
  uint32_t adapter_count_ = 0;
  std::vector<std::unique_ptr<AdapterRenderer>> renderers_;
  AdapterRenderer* current_ = nullptr;
  std::unique_ptr<platform::HiddenWindow> window_;
  uint32_t surface_width_ = 1024;
  uint32_t surface_height_ = 1024;
  uint32_t sample_count_ = 0;
  bool use_alpha_ = false;
  bool settings_changed_ = true;
};
