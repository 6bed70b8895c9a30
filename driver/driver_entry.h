#pragma once
// The driver's entry points.

#include "kernel/io.h"

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path);
NTSTATUS MicAddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* physical_device);
NTSTATUS MicStartDevice(DEVICE_OBJECT* device, IRP* irp, void* resources);
NTSTATUS MicPnpHandler(DEVICE_OBJECT* device, IRP* irp);
void MicDriverUnload(DRIVER_OBJECT* driver);

// The slot of the port class's device extension where start-device keeps the adapter.
constexpr int kAdapterExtensionSlot = 5;
