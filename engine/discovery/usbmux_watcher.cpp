#include "engine/discovery/usbmux_watcher.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <usbmuxd.h>

#include "engine/discovery/announcement.h"
#include "engine/discovery/ios_phone_listener.h"
#include "engine/transport/usbmux_device_list.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread_name.h"

namespace {

constexpr double kProbeIntervalSeconds = 2.0;
constexpr unsigned kAnnouncementTimeoutMs = 200;
constexpr int kPassMs = 100;
constexpr double kMinimumSubscriptionSeconds = 0.2;

UsbmuxDeviceInfo InfoFrom(const usbmuxd_device_info_t& d) {
  UsbmuxDeviceInfo info;
  info.handle = d.handle;
  info.product_id = d.product_id;
  static_assert(sizeof info.serial == sizeof d.udid, "serial field");
  static_assert(sizeof info.connection_data == sizeof d.conn_data, "connection data field");
  std::memcpy(info.serial, d.udid, sizeof info.serial);
  info.connection_type = static_cast<int>(d.conn_type);
  std::memcpy(info.connection_data, d.conn_data, sizeof info.connection_data);
  return info;
}

// Runs on the library's event thread, inside its C frames: nothing may be thrown through them.
// Without memory for the lists the event is lost, as a dropped service connection loses it.
void OnDeviceEvent(const usbmuxd_event_t* event, void* /*watcher*/) {
  if (event == nullptr) return;
  try {
    if (event->event == UE_DEVICE_ADD) {
      UsbmuxDeviceList::Get().Add(InfoFrom(event->device));
    } else if (event->event == UE_DEVICE_REMOVE) {
      UsbmuxDeviceList::Get().Remove(event->device.handle);
    }
  } catch (...) {
  }
}

// Opens a tunnel to the announcement port (else the stream port) and reads one announcement.
// True when at least a whole announcement arrived in the one read.
bool ReadAnnouncement(uint32_t handle, std::array<uint8_t, msg::kAnnouncementLength>& out) {
  int s = usbmuxd_connect(handle, UsbmuxWatcher::kAnnouncementPort);
  if (s < 0) s = usbmuxd_connect(handle, UsbmuxWatcher::kStreamPort);
  if (s < 0) return false;
  std::array<uint8_t, msg::kAnnouncementLength> buffer{};
  uint32_t got = 0;
  const int r = usbmuxd_recv_timeout(s, reinterpret_cast<char*>(buffer.data()), buffer.size(),
                                     &got, kAnnouncementTimeoutMs);
  platform::CloseSocket(s);
  if (r != 0 || got < buffer.size()) return false;
  out = buffer;
  return true;
}

}  // namespace

UsbmuxWatcher::UsbmuxWatcher(IosPhoneListener* listener) : listener_(listener) {
  thread_ = std::thread(&UsbmuxWatcher::ThreadMain, this);
}

UsbmuxWatcher::~UsbmuxWatcher() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void UsbmuxWatcher::SetListener(IosPhoneListener* listener) {
  struct Found {
    AnnouncementFields fields;
    uint32_t handle;
    bool over_usb;
  };
  std::vector<Found> replay;
  std::lock_guard<std::mutex> calls(listener_lock_);
  listener_ = listener;
  if (listener == nullptr) return;
  {
    UsbmuxDeviceList& list = UsbmuxDeviceList::Get();
    std::lock_guard<std::mutex> hold(list.lock());
    for (const UsbmuxDevice& d : list.devices_locked()) {
      if (d.kind() == 0) continue;
      replay.push_back({ReadAnnouncementFields(d.announcement.data()), d.info.handle,
                        d.info.connection_type == kUsbmuxConnectionUsb});
    }
  }
  for (const Found& f : replay) {
    listener->OnIosPhoneFound(f.fields.id, f.fields.kind, f.handle, f.over_usb, "");
  }
}

void UsbmuxWatcher::ThreadMain() {
  platform::NameCurrentThread("zelvo-ios-watch");
  // The library polls for the service to (re)appear. Its inotify wait would watch only the
  // default socket, and the cancel that ends the subscription lands inside that wait and leaves
  // the inotify descriptor open: one lost per engine start.
  libusbmuxd_set_use_inotify(0);
  usbmuxd_subscription_context_t subscription = nullptr;
  if (usbmuxd_events_subscribe(&subscription, OnDeviceEvent, this) != 0) return;
  subscribed_ = true;
  const double subscribed_at = MonotonicSeconds();

  while (running_) {
    ProbeDevices();
    ReportLostHandles();
    ++pass_count_;
    platform::SleepMilliseconds(kPassMs);
  }

  // libusbmuxd 2.0 loses a cancel that comes before its event thread has started, and then
  // waits for that thread for ever; give the thread time to start first.
  while (MonotonicSeconds() - subscribed_at < kMinimumSubscriptionSeconds) {
    platform::SleepMilliseconds(10);
  }
  usbmuxd_events_unsubscribe(subscription);
  subscribed_ = false;
  // Without the subscription nothing keeps the list true; a later watcher starts afresh.
  UsbmuxDeviceList::Get().Clear();
}

void UsbmuxWatcher::ProbeDevices() {
  UsbmuxDeviceList& list = UsbmuxDeviceList::Get();
  std::vector<uint32_t> due;
  {
    std::lock_guard<std::mutex> hold(list.lock());
    const double now = MonotonicSeconds();
    for (const UsbmuxDevice& d : list.devices_locked()) {
      if (d.kind() == 0 && now - d.last_probe_time >= kProbeIntervalSeconds) {
        due.push_back(d.info.handle);
      }
    }
  }
  for (uint32_t handle : due) {
    if (!running_) return;
    std::array<uint8_t, msg::kAnnouncementLength> announcement{};
    const bool read = ReadAnnouncement(handle, announcement);
    bool over_usb = false;
    bool listed = false;
    {
      std::lock_guard<std::mutex> hold(list.lock());
      for (UsbmuxDevice& d : list.devices_locked()) {
        if (d.info.handle != handle) continue;
        listed = true;
        if (read) d.announcement = announcement;
        d.last_probe_time = MonotonicSeconds();
        over_usb = d.info.connection_type == kUsbmuxConnectionUsb;
      }
    }
    // Only a probe that read an announcement reports the phone: a failed one says nothing new.
    if (!read || !listed) continue;
    const AnnouncementFields f = ReadAnnouncementFields(announcement.data());
    if (f.id.IsZero()) continue;
    std::lock_guard<std::mutex> calls(listener_lock_);
    if (listener_ != nullptr) listener_->OnIosPhoneFound(f.id, f.kind, handle, over_usb, "");
  }
}

void UsbmuxWatcher::ReportLostHandles() {
  UsbmuxDeviceList& list = UsbmuxDeviceList::Get();
  std::vector<uint32_t> lost;
  {
    std::lock_guard<std::mutex> hold(list.lock());
    lost.swap(list.removed_handles_locked());
    for (uint32_t handle : lost) {
      for (UsbmuxDevice& d : list.devices_locked()) {
        if (d.info.handle == handle) {
          d.announcement[msg::kAnnouncementKindOffset] = 0;
          d.announcement[msg::kAnnouncementKindOffset + 1] = 0;
        }
      }
    }
  }
  std::lock_guard<std::mutex> calls(listener_lock_);
  if (listener_ == nullptr) return;
  for (uint32_t handle : lost) listener_->OnIosDeviceLost(handle);
}
