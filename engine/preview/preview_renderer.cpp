#include "engine/preview/preview_renderer.h"

#include <atomic>

#include "engine/preview/preview_image.h"
#include "platform/displays.h"

using namespace platform;

namespace {

// Set by the hidden window on a display change; process-wide like the window class.
std::atomic<bool> g_display_changed{false};

constexpr const char* kWindowClass = "99E0F3C2AFD54D";

}  // namespace

PreviewRenderer::PreviewRenderer(PreviewImage& image) : image_(image) {}

// The devices were created with the window's handle, so they go first; member order alone would
// destroy window_ before them.
PreviewRenderer::~PreviewRenderer() {
  DestroyResources();
  window_.reset();
}

void PreviewRenderer::OnDisplayChange() { g_display_changed.store(true); }

int PreviewRenderer::current_adapter() const {
  for (size_t i = 0; i < renderers_.size(); ++i) {
    if (renderers_[i].get() == current_) return static_cast<int>(i);
  }
  return -1;
}

HRESULT PreviewRenderer::SetSize(uint32_t width, uint32_t height) {
  if (width != surface_width_ || height != surface_height_) {
    surface_width_ = width;
    surface_height_ = height;
    settings_changed_ = true;
  }
  return D3D_OK;
}

HRESULT PreviewRenderer::SetAlpha(bool use_alpha) {
  if (use_alpha != use_alpha_) {
    use_alpha_ = use_alpha;
    settings_changed_ = true;
  }
  return D3D_OK;
}

HRESULT PreviewRenderer::SetNumDesiredSamples(uint32_t samples) {
  if (samples != sample_count_) {
    sample_count_ = samples;
    settings_changed_ = true;
  }
  return D3D_OK;
}

// Takes effect only while renderers exist. EnsureRenderers starts on the first adapter, so a
// choice made earlier, or lost in a teardown, has to be made again. A point on no known monitor
// keeps the current adapter.
HRESULT PreviewRenderer::SetAdapter(int32_t x, int32_t y) {
  TestDevices();
  if (!d3d_ || renderers_.empty()) return D3D_OK;
  const int monitor = MonitorFromPoint(x, y);
  if (monitor < 0) return D3D_OK;
  for (uint32_t i = 0; i < adapter_count_ && i < renderers_.size(); ++i) {
    if (d3d_->GetAdapterMonitor(i) == monitor) {
      current_ = renderers_[i].get();
      break;
    }
  }
  return D3D_OK;
}

void PreviewRenderer::TestDevices() {
  for (const auto& renderer : renderers_) {
    // Success codes such as "occluded" or "mode changed" leave a usable device.
    if (!renderer || renderer->CheckDevice() < 0) {
      DestroyResources();
      return;
    }
  }
}

void PreviewRenderer::DestroyResources() {
  current_ = nullptr;
  renderers_.clear();  // before the Direct3D object they came from
  d3d_.reset();
  adapter_count_ = 0;
  // New renderers start without a target, so ApplySettings has to run for them even if no setting
  // changed.
  settings_changed_ = true;
}

HRESULT PreviewRenderer::CreateDirect3D() {
  // The Ex object where the system offers it; where it offers it but cannot make one (a display
  // driver without the newer driver model), the plain object still gives a preview.
  if (!Direct3D9::ExAvailable() || Direct3D9::Direct3DCreate9Ex(D3D_SDK_VERSION, &d3d_) != D3D_OK) {
    d3d_ = Direct3D9::Direct3DCreate9(D3D_SDK_VERSION);
    if (!d3d_) return E_FAIL;
  }
  adapter_count_ = d3d_->GetAdapterCount();
  return D3D_OK;
}

HRESULT PreviewRenderer::EnsureRenderers() {
  if (!renderers_.empty()) return D3D_OK;
  if (!window_) {
    window_ = HiddenWindow::Create(kWindowClass, &PreviewRenderer::OnDisplayChange);
    if (!window_) return E_FAIL;
  }
  // Filled locally so that a failure halfway leaves renderers_ empty and the next call starts
  // over; a partial list would pass the check at the top as complete.
  std::vector<std::unique_ptr<AdapterRenderer>> renderers;
  for (uint32_t i = 0; i < adapter_count_; ++i) {
    auto renderer = std::make_unique<AdapterRenderer>();
    const HRESULT hr = renderer->Init(*d3d_, window_->handle(), i);
    if (hr != D3D_OK) return hr;
    renderers.push_back(std::move(renderer));
  }
  renderers_ = std::move(renderers);
  current_ = renderers_.empty() ? nullptr : renderers_[0].get();
  return D3D_OK;
}

HRESULT PreviewRenderer::ApplySettings() {
  const D3DFORMAT format = use_alpha_ ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
  for (uint32_t i = 0; i < adapter_count_; ++i) {
    if (d3d_->CheckDeviceType(i, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, format, true) != D3D_OK ||
        d3d_->CheckDeviceFormat(i, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC,
                                D3DRTYPE_SURFACE, format) != D3D_OK) {
      return E_FAIL;
    }
    // Multisampling needs the Ex device; a count the adapter cannot do becomes 0.
    if (!d3d_->is_ex() || sample_count_ <= 1 ||
        d3d_->CheckDeviceMultiSampleType(i, D3DDEVTYPE_HAL, format, true, sample_count_, nullptr) != D3D_OK) {
      // One count serves all adapters: if the second refuses 4, the first gets 0 as well, since
      // targets are made only after this loop.
      sample_count_ = 0;
    }
  }
  for (const auto& renderer : renderers_) {
    const HRESULT hr = renderer->CreateRenderTarget(surface_width_, surface_height_, format, sample_count_);
    if (hr != D3D_OK) return hr;
  }
  // Reached only when each renderer has its new target; after a failure the flag stays set and the
  // next GetBackBufferNoRef tries again.
  settings_changed_ = false;
  return D3D_OK;
}

HRESULT PreviewRenderer::GetBackBufferNoRef(Direct3DSurface9** out) {
  if (out == nullptr) return E_FAIL;
  *out = nullptr;
  // This call reports success with a null surface; rebuilding starts with the next one.
  if (g_display_changed.exchange(false)) {
    DestroyResources();
    return D3D_OK;
  }
  TestDevices();
  HRESULT hr = D3D_OK;
  if (!d3d_) hr = CreateDirect3D();
  if (hr == D3D_OK) hr = EnsureRenderers();
  if (hr == D3D_OK && settings_changed_) hr = ApplySettings();
  // The renderer keeps ownership, so the pointer is good only until a settings change or teardown
  // replaces the target.
  if (hr == D3D_OK && current_ != nullptr) *out = current_->render_target();
  // A lost device is rebuilt at the next call; the host sees no error.
  return hr == D3DERR_DEVICELOST ? D3D_OK : hr;
}

HRESULT PreviewRenderer::Render() { return current_ ? current_->Render(image_) : D3D_OK; }
