/*
 * Finds device interfaces through SetupAPI and exchanges control requests with a device over an
 * overlapped handle. EnumerateDeviceInterfaces turns a GUID in text form into paths with hardware
 * ids, DeviceHandle::Open takes a path, and DeviceIoControl sends one request at a time under a
 * mutex. Once broken_ is set, later requests fail at once and nothing here clears it, so a caller
 * has to open the path again.
 */
#include "platform/device_registry.h"

#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <string>

#include "platform/win32/wide_text.h"

namespace platform {
namespace {

// SPDRP_HARDWAREID is read into at most this many bytes.
constexpr DWORD kHardwareIdBytes = 512;

// "A\0B\0\0" (REG_MULTI_SZ) -> {"A", "B"}; never reads past `bytes`.
std::vector<std::string> SplitMultiString(const wchar_t* text, size_t chars) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < chars; ++i) {
    if (text[i] != L'\0') continue;
    // An empty string ends the list. For "A\0B\0\0", start is 2 after "A" and 4 after "B", and the
    // zero at i = 4 stops the loop. Characters after the last zero are dropped.
    if (i == start) break;
    out.push_back(win32::Narrow(std::wstring_view(text + start, i - start)));
    start = i + 1;
  }
  return out;
}

}  // namespace

std::string DeviceFolder() { return {}; }

bool EnumerateDeviceInterfaces(const std::string& category, std::vector<DeviceInterfaceInfo>* interfaces,
                               bool* folder_absent) {
  interfaces->clear();
  if (folder_absent) *folder_absent = false;
  GUID guid{};
  std::wstring text = win32::Widen(category);
  unsigned long d1 = 0;
  unsigned d[10] = {};
  // All eleven fields must convert: d1 and the ten in d. They are read as full unsigned values,
  // since that is what %x writes, and narrowed below.
  if (std::swscanf(text.c_str(), L"{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d[0], &d[1], &d[2], &d[3], &d[4],
                   &d[5], &d[6], &d[7], &d[8], &d[9]) != 11)
    return false;
  guid.Data1 = d1;
  guid.Data2 = static_cast<unsigned short>(d[0]);
  guid.Data3 = static_cast<unsigned short>(d[1]);
  // The fourth group gives two bytes: "-901f-" is read as d[2] = 0x90 and d[3] = 0x1f, which
  // become Data4[0] and Data4[1].
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<unsigned char>(d[2 + i]);

  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof interface_data;
    // Running past the last interface ends the loop this way, and so does any other failure; what
    // was gathered so far is kept.
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &interface_data)) break;
    DWORD needed = 0;
    // This call has no buffer and is expected to fail; it only fills in needed.
    SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::string storage(needed + sizeof(wchar_t), '\0');
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // The API wants the size of the fixed structure here, not that of the whole buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // An interface that cannot be read is skipped, so one bad entry does not lose the others.
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, needed, nullptr, &device)) continue;
    DeviceInterfaceInfo info;
    info.path = win32::Narrow(detail->DevicePath);
    wchar_t ids[kHardwareIdBytes / sizeof(wchar_t) + 2] = {};
    DWORD type = 0;
    // When the ids cannot be read, for instance because they exceed kHardwareIdBytes, the
    // interface is still listed, with hardware_ids empty.
    if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(ids),
                                          kHardwareIdBytes, nullptr) &&
        type == REG_MULTI_SZ)
      info.hardware_ids = SplitMultiString(ids, kHardwareIdBytes / sizeof(wchar_t));
    interfaces->push_back(std::move(info));
  }
  SetupDiDestroyDeviceInfoList(set);
  return true;
}

std::unique_ptr<DeviceHandle> DeviceHandle::Open(const std::string& path, int* error) {
  // FILE_FLAG_OVERLAPPED is what lets DeviceIoControl give up waiting after a time-out; a
  // synchronous handle would block inside the call.
  HANDLE file = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (error) *error = static_cast<int>(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<DeviceHandle>(new DeviceHandle(file));
}

DeviceHandle::~DeviceHandle() { CloseHandle(file_); }

// A request that does not finish within the reply time-out is cancelled and breaks the handle.
IoControlResult DeviceHandle::DeviceIoControl(uint32_t code, const void* input, size_t input_length, void* output,
                                              size_t output_capacity) {
  IoControlResult result;
  std::lock_guard<std::mutex> lock(mutex_);
  // Both lengths are cast to DWORD below, where a larger value would be cut short.
  if (broken_ || input_length > MAXDWORD || output_capacity > MAXDWORD) {
    result.status = kStatusUnsuccessful;
    return result;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!overlapped.hEvent) {
    result.status = kStatusUnsuccessful;
    return result;
  }
  DWORD returned = 0;
  BOOL done = ::DeviceIoControl(file_, code, const_cast<void*>(input), static_cast<DWORD>(input_length), output,
                                static_cast<DWORD>(output_capacity), &returned, &overlapped);
  DWORD error = done ? ERROR_SUCCESS : GetLastError();
  if (!done && error == ERROR_IO_PENDING) {
    const DWORD timeout_ms = static_cast<DWORD>(reply_timeout_ms_.load());
    if (WaitForSingleObject(overlapped.hEvent, timeout_ms) != WAIT_OBJECT_0) {
      CancelIoEx(file_, &overlapped);
      // CancelIoEx only asks for cancellation. This waits, without a limit, until the request has
      // really ended, because the driver may write to output and to the stack's overlapped until
      // then.
      GetOverlappedResult(file_, &overlapped, &returned, TRUE);
      CloseHandle(overlapped.hEvent);
      broken_ = true;
      result.status = kStatusIoTimeout;
      return result;
    }
    // The event is already signalled, so the result is fetched without waiting.
    done = GetOverlappedResult(file_, &overlapped, &returned, FALSE);
    error = done ? ERROR_SUCCESS : GetLastError();
  }
  CloseHandle(overlapped.hEvent);
  // The driver's NTSTATUS sits in the OVERLAPPED's Internal field once the request is complete.
  result.status = static_cast<int32_t>(overlapped.Internal);
  result.information = returned;
  result.ok = done != FALSE;
  // A request refused before it reached the driver can leave Internal at 0, which would read as
  // success, so a failure with a non-negative status is replaced.
  if (!done && result.status >= 0) result.status = kStatusUnsuccessful;
  // Comes last so that it overrides the general failure status set above.
  if (error == ERROR_INSUFFICIENT_BUFFER) result.status = kStatusBufferTooSmall;
  return result;
}

// Devices are drivers on Windows: nothing of ours publishes one.
std::unique_ptr<PublishedDevice> PublishedDevice::Publish(Options, Handler, int* error) {
  if (error) *error = ERROR_NOT_SUPPORTED;
  return nullptr;
}

PublishedDevice::~PublishedDevice() { Stop(); }

void PublishedDevice::Stop() { running_ = false; }

void PublishedDevice::AcceptLoop() {}

void PublishedDevice::Serve(int) {}

}  // namespace platform
