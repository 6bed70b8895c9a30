/*
 * Reports USB arrivals and removals and resumes from sleep through a Poll that doesn't block. USB
 * events come from a udev monitor, resumes from comparing two clocks. If udev can't be set up, the
 * watch still reports resumes and has_usb_events returns false.
 */
#include "platform/device_change.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <libudev.h>

namespace platform {
namespace {

// A jump of the boot-time clock past the monotonic one larger than this means the system slept.
constexpr double kResumeJumpSeconds = 2.0;

double ClockSeconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The boot-time clock runs on during suspend and the monotonic one stands still, so the difference
// is the total time slept since boot.
double SleptSeconds() { return ClockSeconds(CLOCK_BOOTTIME) - ClockSeconds(CLOCK_MONOTONIC); }

class PosixDeviceChangeWatch : public DeviceChangeWatch {
 public:
  PosixDeviceChangeWatch() : slept_(SleptSeconds()) {
    udev_ = udev_new();
    if (udev_ == nullptr) return;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      if (monitor_ != nullptr) udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
  }
  ~PosixDeviceChangeWatch() override {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
  }

  DeviceChange Poll() override {
    DeviceChange change = DeviceChange::kNone;
    const double slept = SleptSeconds();
    if (slept - slept_ > kResumeJumpSeconds) change = DeviceChange::kResumed;
    // Stored on each poll, so one sleep is reported once. If the total was 10 s at the last poll
    // and is 40 s now, the jump of 30 s means a resume.
    slept_ = slept;
    if (monitor_ == nullptr) return change;
    pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
      udev_device* device = udev_monitor_receive_device(monitor_);
      if (device == nullptr) break;
      const char* action = udev_device_get_action(device);
      // A resume outranks USB events, yet the queue is still drained. Among USB events the last
      // one wins: "add" followed by "remove" gives kRemoved.
      if (change != DeviceChange::kResumed && action != nullptr) {
        if (strcmp(action, "add") == 0) change = DeviceChange::kArrived;
        if (strcmp(action, "remove") == 0) change = DeviceChange::kRemoved;
      }
      udev_device_unref(device);
    }
    return change;
  }

  bool has_usb_events() const override { return monitor_ != nullptr; }

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  double slept_;
};

}  // namespace

std::unique_ptr<DeviceChangeWatch> DeviceChangeWatch::Open() {
  return std::make_unique<PosixDeviceChangeWatch>();
}

}  // namespace platform
