#pragma once
// Driver and device objects, request packets (IRPs), device interfaces, the driver's registry
// key, and the plug-and-play manager's part: loading a driver, adding and starting devices and
// sending them requests.

#include <cstddef>
#include <string>
#include <vector>

#include "kernel/guid.h"
#include "kernel/status.h"

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  char16_t* Buffer;
};

// Bounded copy of a terminated string into `count` units; STATUS_BUFFER_OVERFLOW (and a
// truncated, terminated copy) when it does not fit, STATUS_INVALID_PARAMETER for count 0.
NTSTATUS RtlStringCchCopyW(char16_t* dest, size_t count, const char16_t* src);
void RtlFreeUnicodeString(UNICODE_STRING* s);

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

constexpr UCHAR IO_NO_INCREMENT = 0;

constexpr ULONG METHOD_BUFFERED = 0;
constexpr ULONG METHOD_NEITHER = 3;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG CTL_CODE(ULONG device, ULONG function, ULONG method, ULONG access) {
  return (device << 16) | (access << 14) | (function << 2) | method;
}

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT* driver, DEVICE_OBJECT* physical_device);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);
using PDRIVER_INITIALIZE = NTSTATUS (*)(DRIVER_OBJECT* driver, const UNICODE_STRING* registry_path);

struct DRIVER_EXTENSION {
  PDRIVER_ADD_DEVICE AddDevice;
};

struct DRIVER_OBJECT {
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  PDRIVER_UNLOAD DriverUnload;
  DRIVER_EXTENSION* DriverExtension;
  // Kernel-private.
  DRIVER_EXTENSION extension;
  std::u16string service_name;
  bool parameters_key = true;
  void* port_class = nullptr;  // the port class's per-driver record
  void* framework_driver = nullptr;
};

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject;
  void* DeviceExtension;
  // Kernel-private.
  DEVICE_OBJECT* physical_device = nullptr;  // for a functional device: the one below it
  DEVICE_OBJECT* attached = nullptr;         // for a physical device: the functional device on it
  std::string hardware_id;                   // for a physical device
  void* port_class = nullptr;                // the port class's per-device record
};

// A handle's file object: the device interface's reference string names the filter opened.
struct FILE_OBJECT {
  std::u16string FileName;
};

struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  FILE_OBJECT* FileObject;
  struct {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      void* Type3InputBuffer;  // METHOD_NEITHER input
    } DeviceIoControl;
  } Parameters;
};

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  struct {
    void* SystemBuffer;  // METHOD_BUFFERED: input in, then output over its start
  } AssociatedIrp;
  void* UserBuffer;  // METHOD_NEITHER output
  IO_STACK_LOCATION stack;
  bool completed = false;
};

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);
void IoCompleteRequest(IRP* irp, UCHAR priority_boost);

// Device objects with a zeroed extension of `extension_size` bytes.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extension_size, DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);

NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* physical_device, const GUID* interface_class,
                                   const UNICODE_STRING* reference_string,
                                   UNICODE_STRING* symbolic_link_name);
NTSTATUS IoSetDeviceInterfaceState(DEVICE_OBJECT* physical_device, const GUID& interface_class,
                                   const std::u16string& reference_string, bool enable);

using HANDLE = void*;
constexpr ULONG DriverRegKeyParameters = 0;
constexpr ULONG KEY_READ = 0x20019;
NTSTATUS IoOpenDriverRegistryKey(DRIVER_OBJECT* driver, ULONG key_type, ULONG access,
                                 ULONG flags, HANDLE* key);
NTSTATUS ZwClose(HANDLE handle);

namespace kernel {

// Returns the injected status once for the next call of `function` (by its name), or success.
void InjectCallFailure(const std::string& function, NTSTATUS status);
void ClearCallFailures();
NTSTATUS TakeInjectedFailure(const char* function);

// One registered device interface of a physical device.
struct DeviceInterface {
  GUID interface_class;
  std::u16string reference_string;
  bool enabled;
};
std::vector<DeviceInterface> DeviceInterfaces(DEVICE_OBJECT* physical_device);

// The plug-and-play manager's part.
struct DriverLoadOptions {
  std::u16string service_name = u"zelvoa";
  bool parameters_key = true;  // the installation creates the service's Parameters key
};
// Creates the driver object and runs the driver's entry; nullptr and *status on failure.
DRIVER_OBJECT* LoadDriver(PDRIVER_INITIALIZE entry, const DriverLoadOptions& options,
                          NTSTATUS* status);
// Calls the driver's unload routine and frees the driver object.
void UnloadDriver(DRIVER_OBJECT* driver);
// Creates a root-enumerated physical device and runs the driver's add-device on it.
NTSTATUS AddRootDevice(DRIVER_OBJECT* driver, const std::string& hardware_id,
                       DEVICE_OBJECT** physical_device);
// Sends a plug-and-play request with `minor` to the functional device on `physical_device`.
NTSTATUS SendPnp(DEVICE_OBJECT* physical_device, UCHAR minor);
// Sends IRP_MN_REMOVE_DEVICE and deletes the physical device.
NTSTATUS RemoveRootDevice(DEVICE_OBJECT* physical_device);

// DeviceIoControl as the I/O manager does it: METHOD_BUFFERED codes get one system buffer of
// max(input, output) bytes (none when both are 0) with the input copied in and the output read
// back from its start; METHOD_NEITHER codes pass the caller's buffers. *information is clamped
// to the output length where bytes are copied back (not for METHOD_NEITHER, where a needed
// size may be reported).
NTSTATUS SendDeviceControl(DEVICE_OBJECT* device, FILE_OBJECT* file, ULONG code,
                           const void* input, ULONG input_length, void* output,
                           ULONG output_length, ULONG* information);

}  // namespace kernel
