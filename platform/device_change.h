#pragma once
// USB arrival and removal and resume from sleep: on Windows a hidden window that receives device
// and power notifications (an X display is needed for it under Wine); elsewhere a stand-in.

#include <memory>

namespace platform {

enum class DeviceChange {
  kNone = 0,
  kArrived = 1,
  kRemoved = 2,
  kResumed = 3,
};

class DeviceChangeWatch {
 public:
  // Windows: WM_DEVICECHANGE for every device interface and WM_POWERBROADCAST; null when the
  // window cannot be made. Linux: USB device events come from udev when it can be reached;
  // resume is seen as the boot-time clock moving ahead of the monotonic one (the latter stops
  // while the system sleeps).
  static std::unique_ptr<DeviceChangeWatch> Open();
  virtual ~DeviceChangeWatch() = default;

  // Never blocks. Reports the latest change since the previous call; kNone when nothing happened.
  virtual DeviceChange Poll() = 0;
  // Whether USB events are delivered (false: only resume is noticed).
  virtual bool has_usb_events() const = 0;
};

}  // namespace platform
