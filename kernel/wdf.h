#pragma once
// The driver framework in miniport mode: a framework driver and device that stand beside the
// port class's objects.

#include "kernel/io.h"

struct WDFDRIVER__;
struct WDFDEVICE__;
using WDFDRIVER = WDFDRIVER__*;
using WDFDEVICE = WDFDEVICE__*;

constexpr ULONG WdfDriverInitNoDispatchOverride = 0x00000002;

using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER, void*);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER);

// 20 bytes in the 32-bit layout the framework checks against Size.
struct WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
};

// Miniport mode needs WdfDriverInitNoDispatchOverride and no device-add callback.
NTSTATUS WdfDriverCreate(DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path,
                         void* attributes, const WDF_DRIVER_CONFIG* config, WDFDRIVER* out);
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, void* attributes, DEVICE_OBJECT* device,
                                 DEVICE_OBJECT* attached, DEVICE_OBJECT* physical,
                                 WDFDEVICE* out);
void WdfObjectDelete(WDFDEVICE device);
// The framework driver of a driver object (each loaded image has its own), or nullptr.
WDFDRIVER WdfGetDriver(DRIVER_OBJECT* driver);
void WdfDriverMiniportUnload(WDFDRIVER driver);

namespace kernel {
int LiveFrameworkObjects();
}
