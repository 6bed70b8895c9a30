#pragma once
// The parts of Direct3D 9 the preview uses: the Direct3D object (plain or Ex), devices, render
// targets and offscreen plain surfaces, LockRect, StretchRect without filtering, device checks.
// On Windows these wrap the real objects of d3d9.dll, loaded at run time; elsewhere a software
// device in memory stands in, with one adapter per display.
//
// Reference counting is replaced by ownership: whoever creates a surface or device owns it; a
// device only points at its render target. What a host is handed for a surface is
// HostSurface(): the IDirect3DSurface9 on Windows, a SurfacePixels in the software device.
//
// Seams: $ZELVO_D3D9_NO_EX=1 makes Direct3DCreate9Ex unavailable (an older system), on both;
// SimulateDeviceLoss() (software device only) loses every existing device, as a display driver
// reset does.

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

// What a host reads through a software surface: plain C layout, 4 bytes per pixel in memory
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
  virtual ~Direct3DSurface9() = default;
  Direct3DSurface9(const Direct3DSurface9&) = delete;
  Direct3DSurface9& operator=(const Direct3DSurface9&) = delete;

  // The whole surface; D3DERR_INVALIDCALL when it is not lockable.
  virtual HRESULT LockRect(D3DLOCKED_RECT* locked) = 0;
  virtual HRESULT UnlockRect() = 0;
  // The surface as a host receives it, without an added reference: an IDirect3DSurface9* on
  // Windows, a SurfacePixels* in the software device. Valid as long as this object.
  virtual void* HostSurface() = 0;

  // As created.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  D3DFORMAT format() const { return format_; }
  uint32_t samples() const { return samples_; }
  bool lockable() const { return lockable_; }

 protected:
  Direct3DSurface9(uint32_t width, uint32_t height, D3DFORMAT format, uint32_t samples, bool lockable)
      : width_(width), height_(height), format_(format), samples_(samples), lockable_(lockable) {}

 private:
  uint32_t width_;
  uint32_t height_;
  D3DFORMAT format_;
  uint32_t samples_;
  bool lockable_;
};

class Direct3DDevice9 {
 public:
  virtual ~Direct3DDevice9() = default;
  Direct3DDevice9(const Direct3DDevice9&) = delete;
  Direct3DDevice9& operator=(const Direct3DDevice9&) = delete;

  bool is_ex() const { return ex_; }
  // D3DERR_DEVICELOST once the device is lost; CheckDeviceState is the Ex device's form.
  virtual HRESULT TestCooperativeLevel() const = 0;
  virtual HRESULT CheckDeviceState(const void* window) const = 0;

  virtual HRESULT CreateRenderTarget(uint32_t width, uint32_t height, D3DFORMAT format, uint32_t samples,
                                     uint32_t quality, bool lockable, std::unique_ptr<Direct3DSurface9>* out) = 0;
  // In the default pool, lockable.
  virtual HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                              std::unique_ptr<Direct3DSurface9>* out) = 0;
  // The device points at `surface` until another one is set or this is called with null; the
  // surface must outlive that.
  virtual HRESULT SetRenderTarget(uint32_t index, Direct3DSurface9* surface) = 0;
  // The surface last set as render target `index`; not owned.
  virtual HRESULT GetRenderTarget(uint32_t index, Direct3DSurface9** out) = 0;
  // Whole source onto the whole destination, nearest pixel (no filtering).
  virtual HRESULT StretchRect(const Direct3DSurface9* source, Direct3DSurface9* destination) = 0;
  virtual HRESULT SetRenderState(D3DRENDERSTATETYPE state, uint32_t value) = 0;

 protected:
  explicit Direct3DDevice9(bool ex) : ex_(ex) {}

 private:
  bool ex_;
};

class Direct3D9 {
 public:
  // Direct3DCreate9 / Direct3DCreate9Ex; null (Ex: an error) when unavailable.
  static std::unique_ptr<Direct3D9> Direct3DCreate9(uint32_t sdk_version);
  static HRESULT Direct3DCreate9Ex(uint32_t sdk_version, std::unique_ptr<Direct3D9>* out);
  // Whether the system's library offers Direct3DCreate9Ex.
  static bool ExAvailable();

  virtual ~Direct3D9() = default;
  Direct3D9(const Direct3D9&) = delete;
  Direct3D9& operator=(const Direct3D9&) = delete;

  bool is_ex() const { return ex_; }
  virtual uint32_t GetAdapterCount() const = 0;
  // Display index of the adapter's monitor, as platform::MonitorFromPoint numbers them; -1 none.
  virtual int GetAdapterMonitor(uint32_t adapter) const = 0;
  virtual HRESULT GetDeviceCaps(uint32_t adapter, D3DDEVTYPE type, D3DCAPS9* caps) const = 0;
  virtual HRESULT CheckDeviceType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT display, D3DFORMAT back_buffer,
                                  bool windowed) const = 0;
  virtual HRESULT CheckDeviceFormat(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT adapter_format, uint32_t usage,
                                    uint32_t resource_type, D3DFORMAT format) const = 0;
  virtual HRESULT CheckDeviceMultiSampleType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT format, bool windowed,
                                             uint32_t samples, uint32_t* quality_levels) const = 0;
  // CreateDevice, or CreateDeviceEx on an Ex object (the device then is an Ex device).
  // `focus_window` is a HiddenWindow's handle.
  virtual HRESULT CreateDevice(uint32_t adapter, D3DDEVTYPE type, const void* focus_window, uint32_t flags,
                               D3DPRESENT_PARAMETERS* parameters, std::unique_ptr<Direct3DDevice9>* out) const = 0;

 protected:
  explicit Direct3D9(bool ex) : ex_(ex) {}

 private:
  bool ex_;
};

// Software device only (tests): loses every device that exists now.
void SimulateDeviceLoss();

}  // namespace platform
