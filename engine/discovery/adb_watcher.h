#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/discovery/adb_device_list.h"
#include "engine/transport/transport_listener.h"

class AndroidPhoneListener;
namespace platform {
class DeviceChangeWatch;
}

// Android phones attached by USB, reached through adb: lists the devices, forwards two local
// ports to each phone's announcement and stream ports, reads each phone's announcement through
// the first and reports it with the second. Runs on a thread of its own from construction.
class AdbWatcher final : public TransportListener {
 public:
  struct Options {
    std::string program = "adb";  // found on PATH
    // How the watcher idles between refreshes (100 ms steps); tests pass a fake clock.
    std::function<void(int ms)> sleep;
    // How long adb may take to start answering, and a probe to read the announcement.
    // Tests on a busy machine stretch them.
    int output_wait_ms = 6000;
    int probe_wait_ms = 2000;
  };

  // Device-change flag values, set by the platform's notifications.
  static constexpr int kNoChange = 0;
  static constexpr int kArrived = 1;
  static constexpr int kRemoved = 2;
  static constexpr int kResumed = 3;

  explicit AdbWatcher(AndroidPhoneListener* listener);
  AdbWatcher(AndroidPhoneListener* listener, Options options);
  ~AdbWatcher();  // Clears running and joins the thread.

  AdbWatcher(const AdbWatcher&) = delete;
  AdbWatcher& operator=(const AdbWatcher&) = delete;

  // Stores the listener and replays every device whose announcement has a kind code. After it
  // returns, the previous listener is called no more.
  void SetListener(AndroidPhoneListener* listener);

  // Runs one adb command; "err" when it could not be started. Without `wait` the output is
  // not read.
  std::string RunAdb(const std::vector<std::string>& arguments, bool wait);
  // Reads the device list from adb and, when a device was added, (re)issues every forward.
  void RefreshDevices();

  // The process-wide flags the platform's notifications write.
  static void SetDeviceChangeFlag(int value);
  static int device_change_flag();
  static void SetKillOnExit(bool kill);

  bool running() const { return running_; }
  // Finished refreshes; lets tests wait for a cycle.
  int refresh_count() const { return refresh_count_; }
  std::vector<AdbDevice> DevicesForTesting();

  // TransportListener, for the probe connections.
  void OnFirstMessage(Transport* transport) override;
  void OnFailed(Transport* transport) override;
  void OnClosed(Transport* transport) override;
  void OnMessage(Transport* transport, const uint8_t* message, size_t length) override;

 private:
  void ThreadMain();
  void ProbeDevices();
  bool Probe(AdbDevice& device);  // true when an announcement was read
  void RemoveUnconfirmed();
  void WaitForChange();
  void Idle(int ms);
  void ReportFound(const AdbDevice& device);
  void ReportLost(const AdbDevice& device);

  Options options_;
  std::mutex listener_lock_;  // held while the listener is called, so SetListener is a barrier
  AndroidPhoneListener* listener_;
  std::thread thread_;
  std::atomic<bool> running_{true};

  static constexpr int kProbeIdle = 0;
  static constexpr int kProbing = 1;
  static constexpr int kAnnouncementReceived = 2;
  std::atomic<int> probe_state_{kProbeIdle};
  std::array<uint8_t, msg::kAnnouncementLength> probe_announcement_{};

  std::unique_ptr<platform::DeviceChangeWatch> notifications_;  // watcher thread only

  std::mutex devices_lock_;  // the watcher thread writes; SetListener reads
  std::vector<AdbDevice> devices_;
  std::atomic<int> refresh_count_{0};
};
