// The software Direct3D 9: surfaces in memory, one adapter per display, device loss on demand.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/direct3d9.h"
#include "platform/displays.h"

namespace platform {
namespace {

std::atomic<uint64_t> g_loss_generation{0};

constexpr uint32_t kMaxSide = 16384;
constexpr uint32_t kMaxSamples = 8;

bool SupportedFormat(D3DFORMAT f) { return f == D3DFMT_X8R8G8B8 || f == D3DFMT_A8R8G8B8; }

class SoftwareSurface final : public Direct3DSurface9 {
 public:
  // D3DERR_INVALIDCALL for a size or format the device cannot make.
  static HRESULT Make(uint32_t width, uint32_t height, D3DFORMAT format, uint32_t samples, bool lockable,
                      std::unique_ptr<Direct3DSurface9>* out) {
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || !SupportedFormat(format)) {
      return D3DERR_INVALIDCALL;
    }
    const size_t bytes = size_t{width} * height * 4;
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[bytes]);
    if (!storage) return E_OUTOFMEMORY;
    std::memset(storage.get(), 0, bytes);
    out->reset(new SoftwareSurface(width, height, format, samples, lockable, std::move(storage)));
    return D3D_OK;
  }

  HRESULT LockRect(D3DLOCKED_RECT* locked) override {
    if (locked == nullptr || !lockable() || locked_) return D3DERR_INVALIDCALL;
    locked_ = true;
    locked->Pitch = static_cast<int32_t>(pixels_.pitch);
    locked->pBits = pixels_.bits;
    return D3D_OK;
  }

  HRESULT UnlockRect() override {
    if (!locked_) return D3DERR_INVALIDCALL;
    locked_ = false;
    return D3D_OK;
  }

  void* HostSurface() override { return &pixels_; }
  const SurfacePixels& pixels() const { return pixels_; }

 private:
  SoftwareSurface(uint32_t width, uint32_t height, D3DFORMAT format, uint32_t samples, bool lockable,
                  std::unique_ptr<uint8_t[]> storage)
      : Direct3DSurface9(width, height, format, samples, lockable),
        pixels_{width, height, format, width * 4, storage.get()},
        storage_(std::move(storage)) {}

  SurfacePixels pixels_;
  std::unique_ptr<uint8_t[]> storage_;
  bool locked_ = false;
};

class SoftwareDevice final : public Direct3DDevice9 {
 public:
  explicit SoftwareDevice(bool ex) : Direct3DDevice9(ex), generation_(g_loss_generation.load()) {}

  HRESULT TestCooperativeLevel() const override { return lost() ? D3DERR_DEVICELOST : D3D_OK; }

  HRESULT CheckDeviceState(const void*) const override {
    if (!is_ex()) return D3DERR_INVALIDCALL;
    return lost() ? D3DERR_DEVICELOST : D3D_OK;
  }

  HRESULT CreateRenderTarget(uint32_t width, uint32_t height, D3DFORMAT format, uint32_t samples, uint32_t quality,
                             bool lockable, std::unique_ptr<Direct3DSurface9>* out) override {
    if (out == nullptr || samples > kMaxSamples || samples == 1 || quality != 0) return D3DERR_INVALIDCALL;
    if (lost()) return D3DERR_DEVICELOST;
    // A multisampled target cannot be locked, whatever was asked.
    return SoftwareSurface::Make(width, height, format, samples, lockable && samples == 0, out);
  }

  HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                      std::unique_ptr<Direct3DSurface9>* out) override {
    if (out == nullptr) return D3DERR_INVALIDCALL;
    if (lost()) return D3DERR_DEVICELOST;
    return SoftwareSurface::Make(width, height, format, 0, true, out);
  }

  HRESULT SetRenderTarget(uint32_t index, Direct3DSurface9* surface) override {
    if (index != 0) return D3DERR_INVALIDCALL;
    render_target_ = surface;
    return D3D_OK;
  }

  HRESULT GetRenderTarget(uint32_t index, Direct3DSurface9** out) override {
    if (index != 0 || out == nullptr) return D3DERR_INVALIDCALL;
    *out = render_target_;
    return render_target_ ? D3D_OK : D3DERR_NOTAVAILABLE;
  }

  HRESULT StretchRect(const Direct3DSurface9* source, Direct3DSurface9* destination) override {
    if (source == nullptr || destination == nullptr || source == destination) return D3DERR_INVALIDCALL;
    if (lost()) return D3DERR_DEVICELOST;
    const SurfacePixels& s = static_cast<const SoftwareSurface*>(source)->pixels();
    const SurfacePixels& d = static_cast<const SoftwareSurface*>(destination)->pixels();
    // Pixel centres map onto the nearest source pixel.
    std::vector<uint32_t> columns(d.width);
    for (uint32_t x = 0; x < d.width; ++x) {
      columns[x] = static_cast<uint32_t>((uint64_t{x} * 2 + 1) * s.width / (uint64_t{d.width} * 2));
    }
    const bool opaque = d.format == D3DFMT_X8R8G8B8 || s.format == D3DFMT_X8R8G8B8;
    for (uint32_t y = 0; y < d.height; ++y) {
      const uint32_t sy = static_cast<uint32_t>((uint64_t{y} * 2 + 1) * s.height / (uint64_t{d.height} * 2));
      const uint8_t* src = s.bits + size_t{sy} * s.pitch;
      uint8_t* dst = d.bits + size_t{y} * d.pitch;
      for (uint32_t x = 0; x < d.width; ++x) {
        std::memcpy(dst + 4 * x, src + 4 * columns[x], 4);
        if (opaque) dst[4 * x + 3] = 0xFF;
      }
    }
    return D3D_OK;
  }

  HRESULT SetRenderState(D3DRENDERSTATETYPE state, uint32_t) override {
    return state == D3DRS_CULLMODE || state == D3DRS_LIGHTING ? D3D_OK : D3DERR_INVALIDCALL;
  }

 private:
  bool lost() const { return generation_ != g_loss_generation.load(); }

  uint64_t generation_;
  Direct3DSurface9* render_target_ = nullptr;
};

class SoftwareDirect3D final : public Direct3D9 {
 public:
  SoftwareDirect3D(bool ex, uint32_t adapters) : Direct3D9(ex), adapters_(adapters) {}

  uint32_t GetAdapterCount() const override { return adapters_; }

  int GetAdapterMonitor(uint32_t adapter) const override {
    return adapter < adapters_ ? static_cast<int>(adapter) : -1;
  }

  HRESULT GetDeviceCaps(uint32_t adapter, D3DDEVTYPE type, D3DCAPS9* caps) const override {
    if (adapter >= adapters_ || type != D3DDEVTYPE_HAL || caps == nullptr) return D3DERR_INVALIDCALL;
    caps->DevCaps = D3DDEVCAPS_HWTRANSFORMANDLIGHT;
    return D3D_OK;
  }

  HRESULT CheckDeviceType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT display, D3DFORMAT back_buffer,
                          bool) const override {
    if (adapter >= adapters_ || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
    return display == D3DFMT_X8R8G8B8 && SupportedFormat(back_buffer) ? D3D_OK : D3DERR_NOTAVAILABLE;
  }

  HRESULT CheckDeviceFormat(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT adapter_format, uint32_t usage,
                            uint32_t resource_type, D3DFORMAT format) const override {
    if (adapter >= adapters_ || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
    const bool ok = adapter_format == D3DFMT_X8R8G8B8 && resource_type == D3DRTYPE_SURFACE &&
                    (usage & ~(D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC)) == 0 && SupportedFormat(format);
    return ok ? D3D_OK : D3DERR_NOTAVAILABLE;
  }

  HRESULT CheckDeviceMultiSampleType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT format, bool, uint32_t samples,
                                     uint32_t* quality_levels) const override {
    if (adapter >= adapters_ || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
    if (!SupportedFormat(format) || samples == 1 || samples > kMaxSamples) return D3DERR_NOTAVAILABLE;
    if (quality_levels) *quality_levels = 1;
    return D3D_OK;
  }

  HRESULT CreateDevice(uint32_t adapter, D3DDEVTYPE type, const void* focus_window, uint32_t flags,
                       D3DPRESENT_PARAMETERS* parameters, std::unique_ptr<Direct3DDevice9>* out) const override {
    if (adapter >= adapters_ || type != D3DDEVTYPE_HAL || focus_window == nullptr || parameters == nullptr ||
        out == nullptr || !parameters->Windowed) {
      return D3DERR_INVALIDCALL;
    }
    const uint32_t vertex = flags & (D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_SOFTWARE_VERTEXPROCESSING);
    if (vertex == 0 || vertex == (D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_SOFTWARE_VERTEXPROCESSING)) {
      return D3DERR_INVALIDCALL;
    }
    *out = std::make_unique<SoftwareDevice>(is_ex());
    return D3D_OK;
  }

 private:
  uint32_t adapters_;
};

}  // namespace

void SimulateDeviceLoss() { g_loss_generation.fetch_add(1); }

bool Direct3D9::ExAvailable() {
  const char* no_ex = std::getenv("ZELVO_D3D9_NO_EX");
  return no_ex == nullptr || std::strcmp(no_ex, "1") != 0;
}

std::unique_ptr<Direct3D9> Direct3D9::Direct3DCreate9(uint32_t sdk_version) {
  if (sdk_version != D3D_SDK_VERSION) return nullptr;
  return std::make_unique<SoftwareDirect3D>(false, static_cast<uint32_t>(ListDisplays().size()));
}

HRESULT Direct3D9::Direct3DCreate9Ex(uint32_t sdk_version, std::unique_ptr<Direct3D9>* out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  if (!ExAvailable()) return D3DERR_NOTAVAILABLE;
  if (sdk_version != D3D_SDK_VERSION) return D3DERR_INVALIDCALL;
  *out = std::make_unique<SoftwareDirect3D>(true, static_cast<uint32_t>(ListDisplays().size()));
  return D3D_OK;
}

}  // namespace platform
