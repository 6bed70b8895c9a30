#include "kernel/wdf.h"

#include <atomic>

struct WDFDRIVER__ {
  DRIVER_OBJECT* driver;
  ULONG pool_tag;
};
struct WDFDEVICE__ {
  WDFDRIVER driver;
  DEVICE_OBJECT* device;
};

namespace {
std::atomic<int> live_objects{0};
}

namespace kernel {
int LiveFrameworkObjects() { return live_objects.load(); }
}  // namespace kernel

NTSTATUS WdfDriverCreate(DRIVER_OBJECT* driver, const UNICODE_STRING*, void*,
                         const WDF_DRIVER_CONFIG* config, WDFDRIVER* out) {
  NTSTATUS injected = kernel::TakeInjectedFailure("WdfDriverCreate");
  if (!NT_SUCCESS(injected)) return injected;
  if (!driver || !config || config->Size != sizeof(WDF_DRIVER_CONFIG) ||
      config->EvtDriverDeviceAdd != nullptr ||
      !(config->DriverInitFlags & WdfDriverInitNoDispatchOverride) || driver->framework_driver) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* d = new WDFDRIVER__{driver, config->DriverPoolTag};
  ++live_objects;
  driver->framework_driver = d;
  if (out) *out = d;
  return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver(DRIVER_OBJECT* driver) {
  return driver ? static_cast<WDFDRIVER>(driver->framework_driver) : nullptr;
}

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER driver, void*, DEVICE_OBJECT* device, DEVICE_OBJECT*,
                                 DEVICE_OBJECT*, WDFDEVICE* out) {
  NTSTATUS injected = kernel::TakeInjectedFailure("WdfDeviceMiniportCreate");
  if (!NT_SUCCESS(injected)) return injected;
  if (!driver || !device || !out) return STATUS_INVALID_PARAMETER;
  *out = new WDFDEVICE__{driver, device};
  ++live_objects;
  return STATUS_SUCCESS;
}

void WdfObjectDelete(WDFDEVICE device) {
  if (!device) return;
  delete device;
  --live_objects;
}

void WdfDriverMiniportUnload(WDFDRIVER driver) {
  if (!driver) return;
  if (driver->driver) driver->driver->framework_driver = nullptr;
  delete driver;
  --live_objects;
}
