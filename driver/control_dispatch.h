#pragma once
// The private control requests by which the engine writes audio into the driver.

#include "kernel/io.h"

constexpr ULONG IOCTL_MIC_OPEN = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_MIC_CLOSE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_MIC_QUERY = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_MIC_RESET = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG IOCTL_MIC_WRITE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_MIC_OPEN == 0x222000 && IOCTL_MIC_WRITE == 0x222010);

// The driver's IRP_MJ_DEVICE_CONTROL entry: answers the five codes, hands every other request
// to the port class unchanged.
NTSTATUS MicDeviceControl(DEVICE_OBJECT* device, IRP* irp);
