/*
 * Brings the driver up, attaches it to its devices and takes it down again. DriverEntry creates
 * the framework driver object, lets the port class fill the driver object, then puts its own PnP,
 * control and unload routines on top. Starting a device leaves the adapter in a device extension
 * slot, and the PnP handler empties that slot on stop or removal.
 */
#include "driver/driver_entry.h"

#include "driver/adapter.h"
#include "driver/capture_fifo.h"
#include "driver/control_dispatch.h"
#include "kernel/portcls.h"

namespace {

// The port class's own unload routine, saved before it is replaced so that MicDriverUnload can
// still run it.
PDRIVER_UNLOAD port_class_unload = nullptr;

IMicAdapter*& AdapterSlot(DEVICE_OBJECT* device) {
  return static_cast<IMicAdapter**>(device->DeviceExtension)[kAdapterExtensionSlot];
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(
    DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path) {
  WDF_DRIVER_CONFIG config{};
  config.Size = sizeof(config);
  // The framework leaves the dispatch table to the port class, and for that reason must be
  // unloaded by an explicit call.
  config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
  config.DriverPoolTag = kTagAdapter;
  NTSTATUS status = WdfDriverCreate(driver, registry_path, nullptr, &config, nullptr);
  if (NT_SUCCESS(status)) {
    SetMicFrameworkDriver(WdfGetDriver(driver));
    HANDLE key = nullptr;
    status = IoOpenDriverRegistryKey(driver, DriverRegKeyParameters, KEY_READ, 0, &key);
    if (NT_SUCCESS(status)) {
      ZwClose(key);  // the key holds no setting the driver uses
      status = PcInitializeAdapterDriver(driver, registry_path, MicAddDevice);
    }
  }
  if (!NT_SUCCESS(status)) {
    // Windows does not call the unload routine of a driver whose entry failed, so the framework
    // object is torn down here.
    if (MicFrameworkDriver()) WdfDriverMiniportUnload(MicFrameworkDriver());
    SetMicFrameworkDriver(nullptr);
    MicFifoInitialize();
    return status;
  }
  // These go in after PcInitializeAdapterDriver, which fills the same table and would overwrite
  // them.
  driver->MajorFunction[IRP_MJ_PNP] = MicPnpHandler;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MicDeviceControl;
  port_class_unload = driver->DriverUnload;
  driver->DriverUnload = MicDriverUnload;
  MicFifoInitialize();
  return STATUS_SUCCESS;
}

NTSTATUS MicAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* physical_device) {
  NTSTATUS status = PcAddAdapterDevice(driver, physical_device, MicStartDevice, 2, 0);
  if (!NT_SUCCESS(status)) return status;
  // Zeroed so that the free below has nothing to release when registration fails.
  UNICODE_STRING link{};
  status = IoRegisterDeviceInterface(physical_device, &kMicDeviceInterfaceClass, nullptr, &link);
  RtlFreeUnicodeString(&link);
  return status;
}

NTSTATUS MicStartDevice(DEVICE_OBJECT* device, IRP* irp, void*) {
  kernel::ComPtr<IUnknown> unknown;
  NTSTATUS status = NewAdapter(reinterpret_cast<IUnknown**>(unknown.out()), nullptr);
  IMicAdapter* adapter = nullptr;
  if (NT_SUCCESS(status)) {
    status = unknown->QueryInterface(IID_IMicAdapter, reinterpret_cast<void**>(&adapter));
  }
  if (NT_SUCCESS(status)) status = adapter->Init(device);
  if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(unknown.get(), device);
  if (NT_SUCCESS(status)) {
    status = adapter->InstallEndpoint(irp, &kMicrophoneEndpoint, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  }
  // The slot takes over the QueryInterface reference even if a later step failed, which lets the
  // PnP handler release it.
  if (adapter) AdapterSlot(device) = adapter;
  return status;
}

NTSTATUS MicPnpHandler(DEVICE_OBJECT* device, IRP* irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_STOP_DEVICE || minor == IRP_MN_REMOVE_DEVICE ||
      minor == IRP_MN_SURPRISE_REMOVAL) {
    // This runs before the port class sees the request, since removal can delete the device and
    // its extension. Clearing the slot means a surprise removal followed by a removal releases the
    // adapter once.
    if (IMicAdapter* adapter = AdapterSlot(device)) {
      adapter->ReleaseSubdevices();
      adapter->Release();
      AdapterSlot(device) = nullptr;
    }
  }
  return PcDispatchIrp(device, irp);
}

void MicDriverUnload(DRIVER_OBJECT* driver) {
  if (port_class_unload) port_class_unload(driver);
  if (MicFrameworkDriver()) WdfDriverMiniportUnload(MicFrameworkDriver());
  SetMicFrameworkDriver(nullptr);
}
