#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class IosPhoneListener;

// iPhones reached through the USB multiplexer service: follows the service's attach and detach
// events, reads each new device's announcement (device port 4697, else 4699) and reports the
// phone; reports handles that were detached or whose stream ended as lost. Runs on a thread of
// its own from construction; the event subscription ends with the thread.
class UsbmuxWatcher {
 public:
  static constexpr uint16_t kAnnouncementPort = 4697;
  static constexpr uint16_t kStreamPort = 4699;

  explicit UsbmuxWatcher(IosPhoneListener* listener);
  ~UsbmuxWatcher();  // Clears running, joins the thread (which cancels the subscription).

  UsbmuxWatcher(const UsbmuxWatcher&) = delete;
  UsbmuxWatcher& operator=(const UsbmuxWatcher&) = delete;

  // Stores the listener and replays every device with an announcement. After it returns the
  // previous listener is called no more.
  void SetListener(IosPhoneListener* listener);

  bool subscribed() const { return subscribed_; }
  // Finished passes of the watcher loop; lets tests wait for one.
  int pass_count() const { return pass_count_; }

 private:
  void ThreadMain();
  void ProbeDevices();
  void ReportLostHandles();

  std::mutex listener_lock_;  // held while the listener is called
  IosPhoneListener* listener_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<bool> subscribed_{false};
  std::atomic<int> pass_count_{0};
};
