/*
 * Plays the I/O manager for a driver running in an ordinary process: it calls the driver's entry
 * points, builds requests and offers the Io and Rtl calls the driver makes in return. A request is
 * an IRP on the caller's stack, sent synchronously through the driver's MajorFunction table to the
 * device attached to a physical device. LoadDriver comes first, then AddRootDevice, then requests;
 * devices must be removed before UnloadDriver, because dispatch goes through the driver object.
 * Registered interfaces and injected failures are shared by all callers.
 */
#include "kernel/io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "kernel/pool.h"

namespace kernel {
namespace {

constexpr uint32_t kIoTag = PoolTag("IoSy");  // the I/O manager's own allocations

// Guards both maps below. It is not recursive, so it is held only around map access and released
// before any driver code runs.
std::mutex io_mutex;
// Keyed by address, so an entry must be erased before its device is freed; a later device at the
// same address would otherwise inherit it.
std::map<DEVICE_OBJECT*, std::vector<DeviceInterface>> interfaces;
std::map<std::string, NTSTATUS> injected;

// Length counts bytes, not characters: 10 gives five char16_t. No terminator is needed, and a null
// string or buffer gives an empty result.
std::u16string ToU16(const UNICODE_STRING* s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / 2);
}

NTSTATUS CompleteOrPass(NTSTATUS status, IRP* irp) {
  if (!irp->completed) {
    irp->IoStatus.Status = status;
    irp->completed = true;
  }
  return status;
}

NTSTATUS Dispatch(DEVICE_OBJECT* device, IRP* irp) {
  PDRIVER_DISPATCH handler = device->DriverObject->MajorFunction[irp->stack.MajorFunction];
  if (!handler) return CompleteOrPass(STATUS_INVALID_DEVICE_REQUEST, irp);
  return handler(device, irp);
}

}  // namespace

void InjectCallFailure(const std::string& function, NTSTATUS status) {
  std::lock_guard<std::mutex> lock(io_mutex);
  injected[function] = status;
}

void ClearCallFailures() {
  std::lock_guard<std::mutex> lock(io_mutex);
  injected.clear();
}

// An injected failure works once: taking it erases the entry, so the next call by that name gets
// STATUS_SUCCESS.
NTSTATUS TakeInjectedFailure(const char* function) {
  std::lock_guard<std::mutex> lock(io_mutex);
  auto it = injected.find(function);
  if (it == injected.end()) return STATUS_SUCCESS;
  NTSTATUS status = it->second;
  injected.erase(it);
  return status;
}

// Returns a copy, so the caller can read it without the lock while the driver registers or
// switches interfaces.
std::vector<DeviceInterface> DeviceInterfaces(DEVICE_OBJECT* physical_device) {
  std::lock_guard<std::mutex> lock(io_mutex);
  auto it = interfaces.find(physical_device);
  return it == interfaces.end() ? std::vector<DeviceInterface>{} : it->second;
}

DRIVER_OBJECT* LoadDriver(PDRIVER_INITIALIZE entry, const DriverLoadOptions& options,
                          NTSTATUS* status) {
  auto* driver = new DRIVER_OBJECT{};
  // Points into the same object, so a DRIVER_OBJECT must not be copied or moved.
  driver->DriverExtension = &driver->extension;
  driver->service_name = options.service_name;
  driver->parameters_key = options.parameters_key;
  std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                        options.service_name;
  UNICODE_STRING registry_path{static_cast<USHORT>(path.size() * 2),
                               static_cast<USHORT>(path.size() * 2), path.data()};
  *status = entry(driver, &registry_path);
  if (!NT_SUCCESS(*status)) {
    delete driver;
    return nullptr;
  }
  return driver;
}

void UnloadDriver(DRIVER_OBJECT* driver) {
  if (!driver) return;
  if (driver->DriverUnload) driver->DriverUnload(driver);
  delete driver;
}

NTSTATUS AddRootDevice(DRIVER_OBJECT* driver, const std::string& hardware_id,
                       DEVICE_OBJECT** physical_device) {
  *physical_device = nullptr;
  auto* pdo = new DEVICE_OBJECT{};
  pdo->hardware_id = hardware_id;
  if (!driver->DriverExtension->AddDevice) {
    delete pdo;
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NTSTATUS status = driver->DriverExtension->AddDevice(driver, pdo);
  if (!NT_SUCCESS(status)) {
    // The physical device must still exist here, since IoDeleteDevice reads and clears its
    // attached link. That is why pdo is freed last.
    if (pdo->attached) IoDeleteDevice(pdo->attached);
    {
      std::lock_guard<std::mutex> lock(io_mutex);
      interfaces.erase(pdo);
    }
    delete pdo;
    return status;
  }
  *physical_device = pdo;
  return STATUS_SUCCESS;
}

// The IRP dies when this returns, so a handler must not keep a pointer to it. The result is the
// handler's return value, not IoStatus.
NTSTATUS SendPnp(DEVICE_OBJECT* physical_device, UCHAR minor) {
  DEVICE_OBJECT* device = physical_device->attached;
  if (!device) return STATUS_INVALID_DEVICE_REQUEST;
  IRP irp{};
  irp.stack.MajorFunction = IRP_MJ_PNP;
  irp.stack.MinorFunction = minor;
  return Dispatch(device, &irp);
}

// Frees the physical device even when the remove request fails, so the pointer is invalid
// afterwards whatever the status.
NTSTATUS RemoveRootDevice(DEVICE_OBJECT* physical_device) {
  NTSTATUS status = SendPnp(physical_device, IRP_MN_REMOVE_DEVICE);
  // The functional device is deleted by its driver during remove; whatever is left goes now.
  if (physical_device->attached) IoDeleteDevice(physical_device->attached);
  {
    std::lock_guard<std::mutex> lock(io_mutex);
    interfaces.erase(physical_device);
  }
  delete physical_device;
  return status;
}

NTSTATUS SendDeviceControl(DEVICE_OBJECT* device, FILE_OBJECT* file, ULONG code,
                           const void* input, ULONG input_length, void* output,
                           ULONG output_length, ULONG* information) {
  *information = 0;
  IRP irp{};
  irp.stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
  irp.stack.FileObject = file;
  irp.stack.Parameters.DeviceIoControl.IoControlCode = code;
  irp.stack.Parameters.DeviceIoControl.InputBufferLength = input_length;
  irp.stack.Parameters.DeviceIoControl.OutputBufferLength = output_length;
  void* system_buffer = nullptr;
  // The low two bits of the code give the transfer method. METHOD_NEITHER hands over the caller's
  // own pointers; every other method shares one buffer for input and output.
  if ((code & 3) == METHOD_NEITHER) {
    irp.stack.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    irp.UserBuffer = output;
  } else {
    // The shared buffer must fit the longer side: 8 bytes in and 64 out make 64 bytes, with the
    // input in the first 8.
    size_t size = std::max(input_length, output_length);
    if (size) {
      system_buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kIoTag);
      if (!system_buffer) return STATUS_INSUFFICIENT_RESOURCES;
      if (input_length) std::memcpy(system_buffer, input, input_length);
    }
    irp.AssociatedIrp.SystemBuffer = system_buffer;
  }
  NTSTATUS status = Dispatch(device, &irp);
  ULONG_PTR info = irp.IoStatus.Information;
  // Nothing is copied for METHOD_NEITHER, so a size asked for (buffer overflow) passes as is.
  if (info > output_length && (code & 3) != METHOD_NEITHER) info = output_length;
  if (system_buffer && info) std::memcpy(output, system_buffer, info);
  ExFreePoolWithTag(system_buffer, kIoTag);
  *information = static_cast<ULONG>(info);
  return status;
}

}  // namespace kernel

// count is in characters and includes the terminator: "abcdef" into 4 leaves "abc" and returns
// STATUS_BUFFER_OVERFLOW, while "abc" fits exactly.
NTSTATUS RtlStringCchCopyW(char16_t* dest, size_t count, const char16_t* src) {
  if (!dest || count == 0) return STATUS_INVALID_PARAMETER;
  size_t i = 0;
  for (; i + 1 < count && src[i]; ++i) dest[i] = src[i];
  dest[i] = 0;
  return src[i] ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Buffer must come from the pool under kIoTag, as the link name from IoRegisterDeviceInterface
// does.
void RtlFreeUnicodeString(UNICODE_STRING* s) {
  if (!s) return;
  ExFreePoolWithTag(s->Buffer, kernel::kIoTag);
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->stack; }

void IoCompleteRequest(IRP* irp, UCHAR) { irp->completed = true; }

// The extension starts zeroed, and is null when its size is 0. The new device is not linked to a
// physical device here.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extension_size, DEVICE_OBJECT** device) {
  auto* d = new (std::nothrow) DEVICE_OBJECT{};
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->DriverObject = driver;
  d->DeviceExtension = extension_size ? std::calloc(1, extension_size) : nullptr;
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
  if (!device) return;
  // Clearing the link tells AddRootDevice and RemoveRootDevice that the driver has already deleted
  // its device, so they don't delete it again.
  if (device->physical_device && device->physical_device->attached == device) {
    device->physical_device->attached = nullptr;
  }
  std::free(device->DeviceExtension);
  delete device;
}

NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* physical_device, const GUID* interface_class,
                                   const UNICODE_STRING* reference_string,
                                   UNICODE_STRING* symbolic_link_name) {
  // Checked before anything else, so an injected failure leaves no interface registered and
  // symbolic_link_name untouched.
  NTSTATUS injected = kernel::TakeInjectedFailure("IoRegisterDeviceInterface");
  if (!NT_SUCCESS(injected)) return injected;
  if (!physical_device || !interface_class || !symbolic_link_name) return STATUS_INVALID_PARAMETER;
  std::u16string ref = kernel::ToU16(reference_string);
  {
    std::lock_guard<std::mutex> lock(kernel::io_mutex);
    auto& list = kernel::interfaces[physical_device];
    bool found = false;
    // Registering the same class and reference string again adds no second entry and keeps the
    // enabled state; a new entry starts disabled.
    for (auto& i : list) found |= i.interface_class == *interface_class && i.reference_string == ref;
    if (!found) list.push_back({*interface_class, ref, false});
  }
  char text[39];
  kernel::FormatGuid(*interface_class, text);
  std::u16string link = u"\\??\\ROOT#" + std::u16string(text, text + 38);
  if (!ref.empty()) link += u"\\" + ref;
  // Includes the terminator, which Length leaves out: without a reference string the link has 9 +
  // 38 = 47 characters, so 96 bytes are allocated and Length is 94.
  size_t bytes = (link.size() + 1) * 2;
  auto* buffer = static_cast<char16_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kernel::kIoTag));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.c_str(), bytes);
  *symbolic_link_name = {static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(bytes), buffer};
  return STATUS_SUCCESS;
}

// Finds only what IoRegisterDeviceInterface has stored for this device, with both class and
// reference string equal.
NTSTATUS IoSetDeviceInterfaceState(DEVICE_OBJECT* physical_device, const GUID& interface_class,
                                   const std::u16string& reference_string, bool enable) {
  std::lock_guard<std::mutex> lock(kernel::io_mutex);
  for (auto& i : kernel::interfaces[physical_device]) {
    if (i.interface_class == interface_class && i.reference_string == reference_string) {
      i.enabled = enable;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The handle is the driver object itself, so ZwClose has nothing to release.
NTSTATUS IoOpenDriverRegistryKey(DRIVER_OBJECT* driver, ULONG, ULONG, ULONG, HANDLE* key) {
  *key = nullptr;
  if (!driver->parameters_key) return STATUS_OBJECT_NAME_NOT_FOUND;
  *key = driver;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE) { return STATUS_SUCCESS; }
