/*
 * Listens for device arrivals, removals and resumes from sleep through a hidden window and keeps
 * the latest in an atomic integer. Messages come in on the window's thread, while Poll takes the
 * value on the caller's thread and resets it to 0. Events between two polls overwrite each other,
 * so a removal followed by an arrival reads as kArrived alone.
 */
#include "platform/device_change.h"

#include <windows.h>
#include <dbt.h>

#include <atomic>

#include "platform/win32/message_window.h"

namespace platform {
namespace {

class WindowDeviceChangeWatch : public DeviceChangeWatch {
 public:
  bool Start() {
    // The process id and object address keep the class name unique, since registering a name twice
    // fails.
    window_ = win32::MessageWindow::Create(
        L"ZelvoDeviceChangeWatch" + std::to_wstring(GetCurrentProcessId()) + L"_" +
            std::to_wstring(reinterpret_cast<uintptr_t>(this)),
        [this](HWND, UINT message, WPARAM wparam, LPARAM, LRESULT* result) {
          return OnMessage(message, wparam, result);
        });
    if (!window_) return false;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // A failure here does not fail Start: resumes are still seen, and has_usb_events returns
    // false.
    notification_ = RegisterDeviceNotificationW(window_->hwnd(), &filter,
                                                DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    return true;
  }
  ~WindowDeviceChangeWatch() override {
    // Done while the window still exists, because the registration refers to its handle.
    if (notification_) UnregisterDeviceNotification(notification_);
    window_.reset();  // joins the window's thread before the members it uses go
  }

  DeviceChange Poll() override { return static_cast<DeviceChange>(latest_.exchange(0)); }
  bool has_usb_events() const override { return notification_ != nullptr; }

 private:
  // On the window's thread.
  bool OnMessage(UINT message, WPARAM wparam, LRESULT* result) {
    if (message == WM_DEVICECHANGE) {
      if (wparam == DBT_DEVICEARRIVAL) latest_ = static_cast<int>(DeviceChange::kArrived);
      if (wparam == DBT_DEVICEREMOVECOMPLETE) latest_ = static_cast<int>(DeviceChange::kRemoved);
      *result = TRUE;
      return true;
    }
    if (message == WM_POWERBROADCAST) {
      if (wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND)
        latest_ = static_cast<int>(DeviceChange::kResumed);
      *result = TRUE;
      return true;
    }
    if (message == WM_QUERYENDSESSION) {  // never stand in the way of a log-off or shut-down
      *result = TRUE;
      return true;
    }
    return false;
  }

  std::unique_ptr<win32::MessageWindow> window_;
  HDEVNOTIFY notification_ = nullptr;
  // Messages can arrive before Start has stored window_, so OnMessage touches only this member,
  // which is set at construction.
  std::atomic<int> latest_{0};
};

}  // namespace

std::unique_ptr<DeviceChangeWatch> DeviceChangeWatch::Open() {
  auto watch = std::make_unique<WindowDeviceChangeWatch>();
  if (!watch->Start()) return nullptr;
  return watch;
}

}  // namespace platform
