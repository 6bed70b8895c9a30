/*
 * Emulates a small part of Direct3D 9 in ordinary memory: surfaces are zeroed heap buffers of
 * four-byte pixels, and drawing comes down to a nearest-pixel copy between them. A Direct3D9
 * object fixes its adapter count from the display list, answers capability checks and creates
 * devices; devices in turn create surfaces and hand over their ownership. Device loss is shared
 * through one global counter, which each device compares with the value it copied at creation.
 */
#include "platform/direct3d9.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/displays.h"

namespace platform {
namespace {

// Counts simulated losses. A device created at 0 is lost once this reaches 1 and stays lost, while
// a device created afterwards copies 1 and works.
std::atomic<uint64_t> g_loss_generation{0};

// Bounds the allocation: 16384 x 16384 x 4 bytes is 2^30, which fits even a 32-bit size_t, and the
// pitch stays at or below 65536.
constexpr uint32_t kMaxSide = 16384;
constexpr uint32_t kMaxSamples = 8;

bool SupportedFormat(D3DFORMAT f) { return f == D3DFMT_X8R8G8B8 || f == D3DFMT_A8R8G8B8; }

// Shared by both surface creators. On failure *pixels is left unwritten; on success it points into
// *storage, so the two must live and die together.
HRESULT MakeSurface(uint32_t width, uint32_t height, D3DFORMAT format, std::unique_ptr<uint8_t[]>* storage,
                    SurfacePixels* pixels) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || !SupportedFormat(format)) {
    return D3DERR_INVALIDCALL;
  }
  const size_t bytes = size_t{width} * height * 4;
  // The non-throwing form lets a failed allocation come back as E_OUTOFMEMORY instead of an
  // exception.
  storage->reset(new (std::nothrow) uint8_t[bytes]);
  if (!*storage) return E_OUTOFMEMORY;
  // The array new leaves bytes uninitialised, so clearing gives a new surface defined contents.
  std::memset(storage->get(), 0, bytes);
  *pixels = {width, height, format, width * 4, storage->get()};
  return D3D_OK;
}

}  // namespace

void SimulateDeviceLoss() { g_loss_generation.fetch_add(1); }

// ---- Direct3DSurface9 ----

Direct3DSurface9::~Direct3DSurface9() = default;

// Hands out a direct pointer to the pixels, not a copy. A second lock before UnlockRect is
// refused.
HRESULT Direct3DSurface9::LockRect(D3DLOCKED_RECT* locked) {
  if (locked == nullptr || !lockable_ || locked_) return D3DERR_INVALIDCALL;
  locked_ = true;
  locked->Pitch = static_cast<int32_t>(pixels_.pitch);
  locked->pBits = pixels_.bits;
  return D3D_OK;
}

HRESULT Direct3DSurface9::UnlockRect() {
  if (!locked_) return D3DERR_INVALIDCALL;
  locked_ = false;
  return D3D_OK;
}

// ---- Direct3DDevice9 ----

Direct3DDevice9::~Direct3DDevice9() = default;

// Compares for inequality, so one loss affects all existing devices at once without a list of
// them.
bool Direct3DDevice9::lost() const { return generation_ != g_loss_generation.load(); }

HRESULT Direct3DDevice9::TestCooperativeLevel() const { return lost() ? D3DERR_DEVICELOST : D3D_OK; }

// Only a device made from an Ex object answers; others get D3DERR_INVALIDCALL even when lost.
HRESULT Direct3DDevice9::CheckDeviceState(const void*) const {
  if (!ex_) return D3DERR_INVALIDCALL;
  return lost() ? D3DERR_DEVICELOST : D3D_OK;
}

HRESULT Direct3DDevice9::CreateRenderTarget(uint32_t width, uint32_t height, D3DFORMAT format,
                                            uint32_t samples, uint32_t quality, bool lockable,
                                            std::unique_ptr<Direct3DSurface9>* out) {
  // Zero means no multisampling and 2 to 8 are accepted. Quality must be 0, matching the single
  // level that CheckDeviceMultiSampleType reports.
  if (out == nullptr || samples > kMaxSamples || samples == 1 || quality != 0) return D3DERR_INVALIDCALL;
  if (lost()) return D3DERR_DEVICELOST;
  std::unique_ptr<Direct3DSurface9> surface(new Direct3DSurface9());
  const HRESULT hr = MakeSurface(width, height, format, &surface->storage_, &surface->pixels_);
  if (hr != D3D_OK) return hr;
  // The sample count is only recorded; storage holds one value per pixel whatever the count.
  surface->samples_ = samples;
  // A multisampled target cannot be locked, whatever was asked.
  surface->lockable_ = lockable && samples == 0;
  *out = std::move(surface);
  return D3D_OK;
}

HRESULT Direct3DDevice9::CreateOffscreenPlainSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                                     std::unique_ptr<Direct3DSurface9>* out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  if (lost()) return D3DERR_DEVICELOST;
  std::unique_ptr<Direct3DSurface9> surface(new Direct3DSurface9());
  const HRESULT hr = MakeSurface(width, height, format, &surface->storage_, &surface->pixels_);
  if (hr != D3D_OK) return hr;
  *out = std::move(surface);
  return D3D_OK;
}

HRESULT Direct3DDevice9::SetRenderTarget(uint32_t index, Direct3DSurface9* surface) {
  if (index != 0) return D3DERR_INVALIDCALL;
  // Keeps a bare pointer without taking ownership; null clears the target.
  render_target_ = surface;
  return D3D_OK;
}

HRESULT Direct3DDevice9::GetRenderTarget(uint32_t index, Direct3DSurface9** out) {
  if (index != 0 || out == nullptr) return D3DERR_INVALIDCALL;
  *out = render_target_;
  return render_target_ ? D3D_OK : D3DERR_NOTAVAILABLE;
}

// Works on the pixel buffers directly, so neither surface has to be lockable. Source and
// destination must differ, but their sizes and formats may too.
HRESULT Direct3DDevice9::StretchRect(const Direct3DSurface9* source, Direct3DSurface9* destination) {
  if (source == nullptr || destination == nullptr || source == destination) return D3DERR_INVALIDCALL;
  if (lost()) return D3DERR_DEVICELOST;
  const SurfacePixels& s = *source->pixels();
  SurfacePixels& d = *destination->pixels();
  // Pixel centres map onto the nearest source pixel.
  std::vector<uint32_t> columns(d.width);
  // Computes floor((x + 0.5) * source / destination) in integers. From 4 columns to 2, x = 0 gives
  // 1 * 4 / 4 = 1 and x = 1 gives 3 * 4 / 4 = 3. The result stays below the source width, and one
  // table serves every row.
  for (uint32_t x = 0; x < d.width; ++x) columns[x] = static_cast<uint32_t>((uint64_t{x} * 2 + 1) * s.width / (uint64_t{d.width} * 2));
  const bool opaque = d.format == D3DFMT_X8R8G8B8 || s.format == D3DFMT_X8R8G8B8;
  for (uint32_t y = 0; y < d.height; ++y) {
    const uint32_t sy = static_cast<uint32_t>((uint64_t{y} * 2 + 1) * s.height / (uint64_t{d.height} * 2));
    const uint8_t* src = s.bits + size_t{sy} * s.pitch;
    uint8_t* dst = d.bits + size_t{y} * d.pitch;
    for (uint32_t x = 0; x < d.width; ++x) {
      std::memcpy(dst + 4 * x, src + 4 * columns[x], 4);
      // The fourth byte of X8R8G8B8 carries no alpha, so it is forced to 0xFF when either side has
      // that format.
      if (opaque) dst[4 * x + 3] = 0xFF;
    }
  }
  return D3D_OK;
}

HRESULT Direct3DDevice9::SetRenderState(D3DRENDERSTATETYPE state, uint32_t value) {
  if (state == D3DRS_CULLMODE) {
    cull_mode_ = value;
  } else if (state == D3DRS_LIGHTING) {
    lighting_ = value;
  } else {
    return D3DERR_INVALIDCALL;
  }
  return D3D_OK;
}

uint32_t Direct3DDevice9::render_state(D3DRENDERSTATETYPE state) const {
  return state == D3DRS_CULLMODE ? cull_mode_ : lighting_;
}

// ---- Direct3D9 ----

bool Direct3D9::ExAvailable() {
  const char* no_ex = std::getenv("ZELVO_D3D9_NO_EX");
  // Only the exact text "1" disables Ex. The variable is read on each call, so a change affects
  // later creations.
  return no_ex == nullptr || std::strcmp(no_ex, "1") != 0;
}

std::unique_ptr<Direct3D9> Direct3D9::Direct3DCreate9(uint32_t sdk_version) {
  if (sdk_version != D3D_SDK_VERSION) return nullptr;
  std::unique_ptr<Direct3D9> d3d(new Direct3D9());
  // Counted once here; displays added or removed later do not change this object's adapters.
  d3d->adapters_ = static_cast<uint32_t>(ListDisplays().size());
  return d3d;
}

HRESULT Direct3D9::Direct3DCreate9Ex(uint32_t sdk_version, std::unique_ptr<Direct3D9>* out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  if (!ExAvailable()) return D3DERR_NOTAVAILABLE;
  *out = Direct3DCreate9(sdk_version);
  // A wrong SDK version ends up here, with *out already set to null.
  if (!*out) return D3DERR_INVALIDCALL;
  (*out)->ex_ = true;
  return D3D_OK;
}

Direct3D9::~Direct3D9() = default;

uint32_t Direct3D9::GetAdapterCount() const { return adapters_; }

int Direct3D9::GetAdapterMonitor(uint32_t adapter) const {
  // Adapter n is display n in ListDisplays order, the same numbering MonitorFromPoint returns.
  return adapter < adapters_ ? static_cast<int>(adapter) : -1;
}

HRESULT Direct3D9::GetDeviceCaps(uint32_t adapter, D3DDEVTYPE type, D3DCAPS9* caps) const {
  if (adapter >= adapters_ || type != D3DDEVTYPE_HAL || caps == nullptr) return D3DERR_INVALIDCALL;
  caps->DevCaps = D3DDEVCAPS_HWTRANSFORMANDLIGHT;
  return D3D_OK;
}

HRESULT Direct3D9::CheckDeviceType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT display,
                                   D3DFORMAT back_buffer, bool) const {
  if (adapter >= adapters_ || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
  // The display mode must be X8R8G8B8, while the back buffer may also have alpha.
  return display == D3DFMT_X8R8G8B8 && SupportedFormat(back_buffer) ? D3D_OK : D3DERR_NOTAVAILABLE;
}

HRESULT Direct3D9::CheckDeviceFormat(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT adapter_format,
                                     uint32_t usage, uint32_t resource_type, D3DFORMAT format) const {
  if (adapter >= adapters_ || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
  // Masking out the two permitted usage bits must leave nothing: 0x201 leaves 0 and passes, 0x203
  // leaves 0x2 and is refused.
  const bool ok = adapter_format == D3DFMT_X8R8G8B8 && resource_type == D3DRTYPE_SURFACE &&
                  (usage & ~(D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC)) == 0 && SupportedFormat(format);
  return ok ? D3D_OK : D3DERR_NOTAVAILABLE;
}

HRESULT Direct3D9::CheckDeviceMultiSampleType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT format, bool,
                                              uint32_t samples, uint32_t* quality_levels) const {
  if (adapter >= adapters_ || type != D3DDEVTYPE_HAL) return D3DERR_INVALIDCALL;
  if (!SupportedFormat(format) || samples == 1 || samples > kMaxSamples) return D3DERR_NOTAVAILABLE;
  // The count is optional for callers; one level means quality 0 is the only valid choice.
  if (quality_levels) *quality_levels = 1;
  return D3D_OK;
}

HRESULT Direct3D9::CreateDevice(uint32_t adapter, D3DDEVTYPE type, const void* focus_window, uint32_t flags,
                                D3DPRESENT_PARAMETERS* parameters, std::unique_ptr<Direct3DDevice9>* out) const {
  if (adapter >= adapters_ || type != D3DDEVTYPE_HAL || focus_window == nullptr || parameters == nullptr ||
      out == nullptr || !parameters->Windowed) {
    return D3DERR_INVALIDCALL;
  }
  const uint32_t vertex = flags & (D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_SOFTWARE_VERTEXPROCESSING);
  // Exactly one vertex processing flag is required: 0x46 masks to 0x40 and passes, 0x60 has both
  // and fails. Other flags are ignored.
  if (vertex == 0 || vertex == (D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_SOFTWARE_VERTEXPROCESSING)) {
    return D3DERR_INVALIDCALL;
  }
  std::unique_ptr<Direct3DDevice9> device(new Direct3DDevice9());
  device->ex_ = ex_;
  // Taking the current count makes the new device usable even after earlier losses.
  device->generation_ = g_loss_generation.load();
  *out = std::move(device);
  return D3D_OK;
}

}  // namespace platform
