#pragma once
// A software stand-in for the parts of Direct3D 9 the preview uses: the Direct3D object (plain or
// Ex) with one adapter per display, devices, render targets and offscreen plain surfaces in
// memory, LockRect, StretchRect without filtering, device checks and device loss. Reference
// counting is replaced by ownership: whoever creates a surface or device owns it; a device only
// points at its render target.
//
// Seams: $ZELVO_D3D9_NO_EX=1 makes Direct3DCreate9Ex unavailable (an older system);
// SimulateDeviceLoss() loses every existing device, as a display driver reset does.

#include <cstdint>
#include <memory>

namespace platform {

using HRESULT = int32_t;
constexpr HRESULT D3D_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT D3DERR_DEVICELOST = static_cast<HRESULT>(0x88760868);
constexpr HRESULT D3DERR_NOTAVAILABLE = static_cast<HRESULT>(0x8876086A);
constexpr HRESULT D3DERR_INVALIDCALL = static_cast<HRESULT>(0x8876086C);

constexpr uint32_t D3D_SDK_VERSION = 32;

enum D3DFORMAT : uint32_t {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_A8R8G8B8 = 21,
  D3DFMT_X8R8G8B8 = 22,
};
enum D3DDEVTYPE : uint32_t { D3DDEVTYPE_HAL = 1 };
constexpr uint32_t D3DUSAGE_RENDERTARGET = 0x1;
constexpr uint32_t D3DUSAGE_DYNAMIC = 0x200;
constexpr uint32_t D3DRTYPE_SURFACE = 1;
constexpr uint32_t D3DCREATE_FPU_PRESERVE = 0x2;
constexpr uint32_t D3DCREATE_MULTITHREADED = 0x4;
constexpr uint32_t D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20;
constexpr uint32_t D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40;
constexpr uint32_t D3DDEVCAPS_HWTRANSFORMANDLIGHT = 0x10000;
enum D3DRENDERSTATETYPE : uint32_t { D3DRS_LIGHTING = 137, D3DRS_CULLMODE = 22 };
constexpr uint32_t D3DCULL_NONE = 1;

struct D3DCAPS9 {
  uint32_t DevCaps = 0;
};

struct D3DPRESENT_PARAMETERS {
  uint32_t BackBufferWidth = 1, BackBufferHeight = 1;
  D3DFORMAT BackBufferFormat = D3DFMT_UNKNOWN;
  uint32_t BackBufferCount = 0;
  uint32_t MultiSampleType = 0;
  bool Windowed = true;
  bool EnableAutoDepthStencil = false;
};

struct D3DLOCKED_RECT {
  int32_t Pitch = 0;
  void* pBits = nullptr;
};

// What a host reads through a surface pointer: plain C layout, 4 bytes per pixel in memory
// order blue, green, red, alpha (unused for X8R8G8B8), rows `pitch` bytes apart, top row first.
struct SurfacePixels {
  uint32_t width;
  uint32_t height;
  uint32_t format;  // D3DFORMAT
  uint32_t pitch;
  uint8_t* bits;
};

class Direct3DSurface9 {
 public:
  ~Direct3DSurface9();
  Direct3DSurface9(const Direct3DSurface9&) = delete;
  Direct3DSurface9& operator=(const Direct3DSurface9&) = delete;

  HRESULT LockRect(D3DLOCKED_RECT* locked);  // whole surface; D3DERR_INVALIDCALL if not lockable
  HRESULT UnlockRect();

  uint32_t width() const { return pixels_.width; }
  uint32_t height() const { return pixels_.height; }
  D3DFORMAT format() const { return static_cast<D3DFORMAT>(pixels_.format); }
  uint32_t samples() const { return samples_; }
  bool lockable() const { return lockable_; }
  const SurfacePixels* pixels() const { return &pixels_; }
  SurfacePixels* pixels() { return &pixels_; }

 private:
  friend class Direct3DDevice9;
  Direct3DSurface9() = default;
  SurfacePixels pixels_{};
  std::unique_ptr<uint8_t[]> storage_;
  uint32_t samples_ = 0;
  bool lockable_ = true;
  bool locked_ = false;
};

class Direct3DDevice9 {
 public:
  ~Direct3DDevice9();
  Direct3DDevice9(const Direct3DDevice9&) = delete;
  Direct3DDevice9& operator=(const Direct3DDevice9&) = delete;

  bool is_ex() const { return ex_; }
  // D3DERR_DEVICELOST once the device is lost; CheckDeviceState is the Ex device's form.
  HRESULT TestCooperativeLevel() const;
  HRESULT CheckDeviceState(const void* window) const;

  HRESULT CreateRenderTarget(uint32_t width, uint32_t height, D3DFORMAT format, uint32_t samples,
                             uint32_t quality, bool lockable, std::unique_ptr<Direct3DSurface9>* out);
  HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                      std::unique_ptr<Direct3DSurface9>* out);
  HRESULT SetRenderTarget(uint32_t index, Direct3DSurface9* surface);
  HRESULT GetRenderTarget(uint32_t index, Direct3DSurface9** out);
  // Whole source onto the whole destination, nearest pixel (no filtering).
  HRESULT StretchRect(const Direct3DSurface9* source, Direct3DSurface9* destination);
  HRESULT SetRenderState(D3DRENDERSTATETYPE state, uint32_t value);
  uint32_t render_state(D3DRENDERSTATETYPE state) const;

 private:
  friend class Direct3D9;
  Direct3DDevice9() = default;
  bool lost() const;
  bool ex_ = false;
  uint64_t generation_ = 0;
  Direct3DSurface9* render_target_ = nullptr;
  uint32_t cull_mode_ = 0, lighting_ = 1;
};

class Direct3D9 {
 public:
  // Direct3DCreate9 / Direct3DCreate9Ex; null (Ex: an error) when unavailable.
  static std::unique_ptr<Direct3D9> Direct3DCreate9(uint32_t sdk_version);
  static HRESULT Direct3DCreate9Ex(uint32_t sdk_version, std::unique_ptr<Direct3D9>* out);
  // Whether the system's library offers Direct3DCreate9Ex.
  static bool ExAvailable();

  ~Direct3D9();
  bool is_ex() const { return ex_; }
  uint32_t GetAdapterCount() const;
  int GetAdapterMonitor(uint32_t adapter) const;  // display index, as platform::MonitorFromPoint
  HRESULT GetDeviceCaps(uint32_t adapter, D3DDEVTYPE type, D3DCAPS9* caps) const;
  HRESULT CheckDeviceType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT display, D3DFORMAT back_buffer,
                          bool windowed) const;
  HRESULT CheckDeviceFormat(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT adapter_format, uint32_t usage,
                            uint32_t resource_type, D3DFORMAT format) const;
  HRESULT CheckDeviceMultiSampleType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT format, bool windowed,
                                     uint32_t samples, uint32_t* quality_levels) const;
  // CreateDevice, or CreateDeviceEx on an Ex object (the device then is an Ex device).
  HRESULT CreateDevice(uint32_t adapter, D3DDEVTYPE type, const void* focus_window, uint32_t flags,
                       D3DPRESENT_PARAMETERS* parameters, std::unique_ptr<Direct3DDevice9>* out) const;

 private:
  Direct3D9() = default;
  bool ex_ = false;
  uint32_t adapters_ = 0;
};

// Loses every device that exists now (tests).
void SimulateDeviceLoss();

}  // namespace platform
