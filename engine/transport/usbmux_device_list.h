#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/base/message_protocol.h"

// What the USB multiplexer service tells about one device.
struct UsbmuxDeviceInfo {
  uint32_t handle = 0;
  uint32_t product_id = 0;
  char serial[44] = {};  // UDID
  int connection_type = 0;  // 1 USB, 2 network
  char connection_data[200] = {};
};
constexpr int kUsbmuxConnectionUsb = 1;

struct UsbmuxDevice {
  UsbmuxDeviceInfo info;
  double last_probe_time = 0;  // MonotonicSeconds; 0 when added
  // The last announcement read; its kind code 0 means the device still needs a probe.
  std::array<uint8_t, msg::kAnnouncementLength> announcement{};

  uint16_t kind() const {
    return msg::ReadU16(announcement.data() + msg::kAnnouncementKindOffset);
  }
};

// The process-wide list of multiplexer devices and of the handles waiting to be reported lost.
// Written by the library's event thread, the watcher thread and ending transports; one lock
// guards both lists and is held only for list operations.
class UsbmuxDeviceList {
 public:
  static UsbmuxDeviceList& Get();

  // A second add for a handle already listed is ignored.
  void Add(const UsbmuxDeviceInfo& info);
  // Removes the device (if listed) and queues its handle as lost.
  void Remove(uint32_t handle);
  void AppendRemovedHandle(uint32_t handle);
  bool IsOverUsb(uint32_t handle);

  std::mutex& lock() { return lock_; }
  std::vector<UsbmuxDevice>& devices_locked() { return devices_; }
  std::vector<uint32_t>& removed_handles_locked() { return removed_handles_; }
  void Clear();

 private:
  std::mutex lock_;
  std::vector<UsbmuxDevice> devices_;
  std::vector<uint32_t> removed_handles_;
};
