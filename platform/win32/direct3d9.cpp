// Direct3D 9 over the system's d3d9.dll, loaded at run time: each platform object owns one
// reference to the system object it wraps.
//
// This header comes before the Windows ones: theirs define D3D_OK, E_FAIL, D3D_SDK_VERSION and
// the like as macros, which would rewrite the platform's names of the same spelling. Below, the
// system's types and enumerators are always written with ::, the platform's without.
#include "platform/direct3d9.h"

#include <windows.h>
#include <d3d9.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/displays.h"

namespace platform {
namespace {

// Loaded on first use and kept for the life of the process: the objects made from it may be
// released by any owner at any time, so no one owner may unload it.
HMODULE D3d9Module() {
  // The static is initialised once, even when several threads arrive together. A failed load is
  // remembered too: the null handle stays for the rest of the process and no later call tries
  // again.
  static const HMODULE module = LoadLibraryW(L"d3d9.dll");
  return module;
}

// Yields null when either the library or the export is missing, so callers test the result before
// calling it. Nothing checks that Function matches the export's real signature; the aliases below
// must agree with the system's declarations. The step through void* keeps the compiler from
// warning about a cast between unrelated function types.
template <typename Function>
Function D3d9Function(const char* name) {
  const HMODULE module = D3d9Module();
  return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

using Create9 = ::IDirect3D9*(WINAPI*)(UINT);
using Create9Ex = ::HRESULT(WINAPI*)(UINT, ::IDirect3D9Ex**);

// Takes the pointer by reference so that it can be cleared: a second call on the same variable
// then does nothing, and a null one is accepted.
template <typename T>
void Release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// Size, format, sample count and lockability live in the base class as the creator passed them;
// they are not read back from the system surface. HostSurface and native lend the pointer without
// adding a reference, so it is good only as long as this object or another reference holder lives.
class Win32Surface final : public Direct3DSurface9 {
 public:
  // Takes over `surface`'s reference.
  Win32Surface(::IDirect3DSurface9* surface, uint32_t width, uint32_t height, D3DFORMAT format, uint32_t samples,
               bool lockable)
      : Direct3DSurface9(width, height, format, samples, lockable), surface_(surface) {}
  ~Win32Surface() override { Release(surface_); }

  // Locks the whole surface (null rectangle) with no flags, for both reading and writing. The
  // caller's structure is written only after a successful lock.
  HRESULT LockRect(D3DLOCKED_RECT* locked) override {
    if (locked == nullptr) return D3DERR_INVALIDCALL;
    ::D3DLOCKED_RECT rect{};
    const HRESULT hr = surface_->LockRect(&rect, nullptr, 0);
    if (hr != D3D_OK) return hr;
    locked->Pitch = rect.Pitch;
    locked->pBits = rect.pBits;
    return D3D_OK;
  }

  HRESULT UnlockRect() override { return surface_->UnlockRect(); }
  void* HostSurface() override { return surface_; }
  ::IDirect3DSurface9* native() const { return surface_; }

 private:
  ::IDirect3DSurface9* surface_;
};

::IDirect3DSurface9* Native(const Direct3DSurface9* surface) {
  // The cast is unchecked: it relies on each surface handed to this back end having been made by
  // Win32Device. A null surface stays null, which SetRenderTarget uses to clear a slot other than
  // 0.
  return surface ? static_cast<const Win32Surface*>(surface)->native() : nullptr;
}

// Both pointers lead to the same system device, each with a reference of its own. Ordinary calls
// go through device_; device_ex_ serves CheckDeviceState alone and is null for a device made
// without the Ex interface.
class Win32Device final : public Direct3DDevice9 {
 public:
  // Takes over both references; `device_ex` may be null.
  Win32Device(::IDirect3DDevice9* device, ::IDirect3DDevice9Ex* device_ex)
      : Direct3DDevice9(device_ex != nullptr), device_(device), device_ex_(device_ex) {}
  ~Win32Device() override {
    Release(device_ex_);
    Release(device_);
  }

  HRESULT TestCooperativeLevel() const override { return device_->TestCooperativeLevel(); }

  HRESULT CheckDeviceState(const void* window) const override {
    if (!device_ex_) return D3DERR_INVALIDCALL;
    return device_ex_->CheckDeviceState(static_cast<HWND>(const_cast<void*>(window)));
  }

  HRESULT CreateRenderTarget(uint32_t width, uint32_t height, D3DFORMAT format, uint32_t samples, uint32_t quality,
                             bool lockable, std::unique_ptr<Direct3DSurface9>* out) override {
    if (out == nullptr) return D3DERR_INVALIDCALL;
    ::IDirect3DSurface9* surface = nullptr;
    // The sample count is passed on as the enumerator's number, so 4 becomes
    // D3DMULTISAMPLE_4_SAMPLES. The final null declines a shared handle. On failure *out keeps
    // what it held.
    const HRESULT hr = device_->CreateRenderTarget(width, height, static_cast<::D3DFORMAT>(format),
                                                   static_cast<::D3DMULTISAMPLE_TYPE>(samples), quality,
                                                   lockable ? TRUE : FALSE, &surface, nullptr);
    if (hr != D3D_OK) return hr;
    *out = std::make_unique<Win32Surface>(surface, width, height, format, samples, lockable);
    return D3D_OK;
  }

  HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                      std::unique_ptr<Direct3DSurface9>* out) override {
    if (out == nullptr) return D3DERR_INVALIDCALL;
    ::IDirect3DSurface9* surface = nullptr;
    // StretchRect needs its surfaces in the default pool. Plain offscreen surfaces can always be
    // locked and have no multisampling, hence the fixed 0 and true given to the wrapper below.
    const HRESULT hr = device_->CreateOffscreenPlainSurface(width, height, static_cast<::D3DFORMAT>(format),
                                                            ::D3DPOOL_DEFAULT, &surface, nullptr);
    if (hr != D3D_OK) return hr;
    *out = std::make_unique<Win32Surface>(surface, width, height, format, 0, true);
    return D3D_OK;
  }

  // Render target 0 can only be replaced, never removed: on null the device keeps its own
  // reference to the old one until the next is set, and this object forgets it.
  HRESULT SetRenderTarget(uint32_t index, Direct3DSurface9* surface) override {
    // Slot 0 alone is remembered, because GetRenderTarget answers for no other. The record is made
    // before the device has accepted the surface, so it may differ from the device's real target;
    // GetRenderTarget compares the two.
    if (index == 0) {
      render_target_ = surface;
      if (surface == nullptr) return D3D_OK;
    }
    return device_->SetRenderTarget(index, Native(surface));
  }

  HRESULT GetRenderTarget(uint32_t index, Direct3DSurface9** out) override {
    if (index != 0 || out == nullptr) return D3DERR_INVALIDCALL;
    *out = nullptr;
    ::IDirect3DSurface9* current = nullptr;
    const HRESULT hr = device_->GetRenderTarget(index, &current);
    if (hr != D3D_OK) return hr;
    // The system can only return its own pointer, so the wrapper is found by comparing that
    // pointer with the remembered one. On a new device, render_target_ is null while the device
    // already has its back buffer as target: the result is D3DERR_NOTAVAILABLE and *out stays
    // null.
    const bool ours = render_target_ != nullptr && current == Native(render_target_);
    // The system's GetRenderTarget added a reference, which must be given back on both outcomes;
    // the pointer was needed for the comparison alone.
    current->Release();
    if (!ours) return D3DERR_NOTAVAILABLE;
    *out = render_target_;
    return D3D_OK;
  }

  HRESULT StretchRect(const Direct3DSurface9* source, Direct3DSurface9* destination) override {
    if (source == nullptr || destination == nullptr) return D3DERR_INVALIDCALL;
    // Null rectangles mean the whole of both surfaces.
    return device_->StretchRect(Native(source), nullptr, Native(destination), nullptr, ::D3DTEXF_NONE);
  }

  HRESULT SetRenderState(D3DRENDERSTATETYPE state, uint32_t value) override {
    return device_->SetRenderState(static_cast<::D3DRENDERSTATETYPE>(state), value);
  }

 private:
  ::IDirect3DDevice9* device_;
  ::IDirect3DDevice9Ex* device_ex_;
  // Borrowed, not owned. Callers must set another target or null before destroying the surface,
  // since GetRenderTarget reads through this pointer.
  Direct3DSurface9* render_target_ = nullptr;
};

class Win32Direct3D final : public Direct3D9 {
 public:
  // Takes over both references; `d3d_ex` may be null.
  Win32Direct3D(::IDirect3D9* d3d, ::IDirect3D9Ex* d3d_ex) : Direct3D9(d3d_ex != nullptr), d3d_(d3d), d3d_ex_(d3d_ex) {}
  ~Win32Direct3D() override {
    Release(d3d_ex_);
    Release(d3d_);
  }

  uint32_t GetAdapterCount() const override { return d3d_->GetAdapterCount(); }

  // The display of the same rectangle in ListDisplays, the list MonitorFromPoint searches.
  int GetAdapterMonitor(uint32_t adapter) const override {
    const HMONITOR monitor = d3d_->GetAdapterMonitor(adapter);
    MONITORINFO info{};
    // GetMonitorInfoW rejects a structure whose cbSize is not set.
    info.cbSize = sizeof info;
    if (!monitor || !GetMonitorInfoW(monitor, &info)) return -1;
    const std::vector<DisplayRect> displays = ListDisplays();
    for (size_t i = 0; i < displays.size(); ++i) {
      const DisplayRect& d = displays[i];
      // Width and height are compared as right - left and bottom - top. A monitor spanning 1920 to
      // 3840 horizontally matches a display with x = 1920 and width = 1920; if that is the second
      // entry, the result is 1.
      if (d.x == info.rcMonitor.left && d.y == info.rcMonitor.top && d.width == info.rcMonitor.right - d.x &&
          d.height == info.rcMonitor.bottom - d.y) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  HRESULT GetDeviceCaps(uint32_t adapter, D3DDEVTYPE type, D3DCAPS9* caps) const override {
    if (caps == nullptr) return D3DERR_INVALIDCALL;
    ::D3DCAPS9 native{};
    const HRESULT hr = d3d_->GetDeviceCaps(adapter, static_cast<::D3DDEVTYPE>(type), &native);
    if (hr != D3D_OK) return hr;
    // DevCaps is the one field carried over; the rest of the system's structure is dropped.
    caps->DevCaps = native.DevCaps;
    return D3D_OK;
  }

  HRESULT CheckDeviceType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT display, D3DFORMAT back_buffer,
                          bool windowed) const override {
    return d3d_->CheckDeviceType(adapter, static_cast<::D3DDEVTYPE>(type), static_cast<::D3DFORMAT>(display),
                                 static_cast<::D3DFORMAT>(back_buffer), windowed ? TRUE : FALSE);
  }

  HRESULT CheckDeviceFormat(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT adapter_format, uint32_t usage,
                            uint32_t resource_type, D3DFORMAT format) const override {
    return d3d_->CheckDeviceFormat(adapter, static_cast<::D3DDEVTYPE>(type), static_cast<::D3DFORMAT>(adapter_format),
                                   usage, static_cast<::D3DRESOURCETYPE>(resource_type),
                                   static_cast<::D3DFORMAT>(format));
  }

  HRESULT CheckDeviceMultiSampleType(uint32_t adapter, D3DDEVTYPE type, D3DFORMAT format, bool windowed,
                                     uint32_t samples, uint32_t* quality_levels) const override {
    // DWORD is unsigned long, a different type from uint32_t, so the system cannot write to the
    // caller's variable directly. That variable is optional and changes on success only.
    DWORD levels = 0;
    const HRESULT hr = d3d_->CheckDeviceMultiSampleType(adapter, static_cast<::D3DDEVTYPE>(type),
                                                        static_cast<::D3DFORMAT>(format), windowed ? TRUE : FALSE,
                                                        static_cast<::D3DMULTISAMPLE_TYPE>(samples), &levels);
    if (hr == D3D_OK && quality_levels) *quality_levels = levels;
    return hr;
  }

  HRESULT CreateDevice(uint32_t adapter, D3DDEVTYPE type, const void* focus_window, uint32_t flags,
                       D3DPRESENT_PARAMETERS* parameters, std::unique_ptr<Direct3DDevice9>* out) const override {
    if (parameters == nullptr || out == nullptr) return D3DERR_INVALIDCALL;
    const HWND window = static_cast<HWND>(const_cast<void*>(focus_window));
    ::D3DPRESENT_PARAMETERS native{};
    // Fields not copied here stay zero. Among them is hDeviceWindow, so the device presents to the
    // focus window. The caller's parameters are only read: values the system fills into native do
    // not travel back.
    native.BackBufferWidth = parameters->BackBufferWidth;
    native.BackBufferHeight = parameters->BackBufferHeight;
    native.BackBufferFormat = static_cast<::D3DFORMAT>(parameters->BackBufferFormat);
    native.BackBufferCount = parameters->BackBufferCount;
    native.MultiSampleType = static_cast<::D3DMULTISAMPLE_TYPE>(parameters->MultiSampleType);
    native.SwapEffect = ::D3DSWAPEFFECT_DISCARD;
    native.Windowed = parameters->Windowed ? TRUE : FALSE;
    native.EnableAutoDepthStencil = parameters->EnableAutoDepthStencil ? TRUE : FALSE;
    native.PresentationInterval = D3DPRESENT_INTERVAL_DEFAULT;
    if (d3d_ex_) {
      ::IDirect3DDevice9Ex* device_ex = nullptr;
      HRESULT hr = d3d_ex_->CreateDeviceEx(adapter, static_cast<::D3DDEVTYPE>(type), window, flags, &native, nullptr,
                                           &device_ex);
      if (hr != D3D_OK) return hr;
      ::IDirect3DDevice9* device = nullptr;
      // QueryInterface adds the second reference that Win32Device expects to own. If it fails, the
      // first must be released here, as no wrapper exists yet to do so.
      hr = device_ex->QueryInterface(__uuidof(::IDirect3DDevice9), reinterpret_cast<void**>(&device));
      if (hr != D3D_OK) {
        device_ex->Release();
        return hr;
      }
      *out = std::make_unique<Win32Device>(device, device_ex);
      return D3D_OK;
    }
    ::IDirect3DDevice9* device = nullptr;
    const HRESULT hr = d3d_->CreateDevice(adapter, static_cast<::D3DDEVTYPE>(type), window, flags, &native, &device);
    if (hr != D3D_OK) return hr;
    *out = std::make_unique<Win32Device>(device, nullptr);
    return D3D_OK;
  }

 private:
  ::IDirect3D9* d3d_;
  ::IDirect3D9Ex* d3d_ex_;
};

}  // namespace

// The environment is read on each call, and only the exact value "1" turns the Ex interface off;
// "0" or "true" leaves it on. Otherwise the answer depends on whether d3d9.dll exports the
// function.
bool Direct3D9::ExAvailable() {
  const char* no_ex = std::getenv("ZELVO_D3D9_NO_EX");
  if (no_ex != nullptr && std::strcmp(no_ex, "1") == 0) return false;
  return D3d9Function<Create9Ex>("Direct3DCreate9Ex") != nullptr;
}

std::unique_ptr<Direct3D9> Direct3D9::Direct3DCreate9(uint32_t sdk_version) {
  const auto create = D3d9Function<Create9>("Direct3DCreate9");
  ::IDirect3D9* d3d = create ? create(sdk_version) : nullptr;
  // Null covers a missing library, a missing export and a system that refuses sdk_version; the
  // caller cannot tell them apart.
  if (!d3d) return nullptr;
  return std::make_unique<Win32Direct3D>(d3d, nullptr);
}

HRESULT Direct3D9::Direct3DCreate9Ex(uint32_t sdk_version, std::unique_ptr<Direct3D9>* out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  if (!ExAvailable()) return D3DERR_NOTAVAILABLE;
  ::IDirect3D9Ex* d3d_ex = nullptr;
  // The looked-up pointer can be called untested because ExAvailable has just found the same
  // export in a module that is never unloaded.
  HRESULT hr = D3d9Function<Create9Ex>("Direct3DCreate9Ex")(sdk_version, &d3d_ex);
  if (hr != D3D_OK) return hr;
  ::IDirect3D9* d3d = nullptr;
  // The plain interface gets a reference of its own, so that Win32Direct3D can release its two
  // pointers independently.
  hr = d3d_ex->QueryInterface(__uuidof(::IDirect3D9), reinterpret_cast<void**>(&d3d));
  if (hr != D3D_OK) {
    d3d_ex->Release();
    return hr;
  }
  *out = std::make_unique<Win32Direct3D>(d3d, d3d_ex);
  return D3D_OK;
}

}  // namespace platform
