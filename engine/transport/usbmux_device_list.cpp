/*
 * Keeps the devices and a separate queue of lost handles behind one non-recursive mutex, so a
 * caller holding lock() must not call these methods.
 */
#include "engine/transport/usbmux_device_list.h"

#include <algorithm>

UsbmuxDeviceList& UsbmuxDeviceList::Get() {
  static UsbmuxDeviceList list;
  return list;
}

void UsbmuxDeviceList::Add(const UsbmuxDeviceInfo& info) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const UsbmuxDevice& d : devices_) {
    if (d.info.handle == info.handle) return;
  }
  UsbmuxDevice device;
  device.info = info;
  devices_.push_back(device);
}

void UsbmuxDeviceList::Remove(uint32_t handle) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const UsbmuxDevice& d) { return d.info.handle == handle; });
  if (it != devices_.end()) devices_.erase(it);
  // Queued even when no entry matched, and without a duplicate check: Remove(7) twice queues 7
  // twice.
  removed_handles_.push_back(handle);
}

// Leaves devices_ alone, so a device can be listed and queued as lost at once.
void UsbmuxDeviceList::AppendRemovedHandle(uint32_t handle) {
  std::lock_guard<std::mutex> hold(lock_);
  removed_handles_.push_back(handle);
}

bool UsbmuxDeviceList::IsOverUsb(uint32_t handle) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const UsbmuxDevice& d : devices_) {
    if (d.info.handle == handle) return d.info.connection_type == kUsbmuxConnectionUsb;
  }
  // An unlisted handle counts as not USB.
  return false;
}

void UsbmuxDeviceList::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  devices_.clear();
  removed_handles_.clear();
}
