/*
 * Runs a thread that tracks the phones attached through adb and reports them to one listener. Each
 * round lists the devices, renews the port forwards if one was added, connects to each device's
 * announcement port, drops the devices that sent no announcement, then waits for a device change
 * or a timeout. Only that thread changes the list; devices_lock_ lets other threads copy it, and
 * listener_lock_ covers replacing and calling the listener. Where both are held, listener_lock_ is
 * taken first. A probe's result arrives on its connection's thread through probe_state_ and
 * probe_announcement_.
 */
#include "engine/discovery/adb_watcher.h"


#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/base/diagnostic_log.h"
#include "engine/discovery/android_phone_listener.h"
#include "engine/discovery/announcement.h"
#include "engine/transport/tcp_transport.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/device_change.h"
#include "platform/process.h"
#include "platform/thread_name.h"

namespace {

constexpr double kProbeIdleTimeoutSeconds = 10.0;
constexpr int kStepMs = 100;
constexpr int kIdleSteps = 300;      // 30 s between refreshes without notifications
constexpr int kSettleSteps = 20;     // 2 s for a new device to settle
constexpr int kResumeSteps = 50;     // 5 s after resume before the list is rebuilt
constexpr uint16_t kPhoneAnnouncementPort = 4697;
constexpr uint16_t kPhoneStreamPort = 4699;

std::atomic<int> g_device_change{AdbWatcher::kNoChange};
std::atomic<bool> g_kill_on_exit{true};

// A device's announcement starts out zeroed, so a kind of zero is taken to mean that none has been
// read yet.
bool HasKind(const AdbDevice& d) {
  return msg::ReadU16(d.announcement.data() + msg::kAnnouncementKindOffset) != 0;
}

}  // namespace

void AdbWatcher::SetDeviceChangeFlag(int value) { g_device_change = value; }
int AdbWatcher::device_change_flag() { return g_device_change; }
void AdbWatcher::SetKillOnExit(bool kill) { g_kill_on_exit = kill; }

AdbWatcher::AdbWatcher(AndroidPhoneListener* listener) : AdbWatcher(listener, Options()) {}

AdbWatcher::AdbWatcher(AndroidPhoneListener* listener, Options options)
    : options_(std::move(options)), listener_(listener) {
  if (!options_.sleep) options_.sleep = platform::SleepMilliseconds;
  // Started last, because the thread calls options_.sleep and the fallback must be in place by
  // then.
  thread_ = std::thread(&AdbWatcher::ThreadMain, this);
}

AdbWatcher::~AdbWatcher() {
  // The waiting loops check this flag at every step, so the join does not sit out a full 30 s idle
  // wait, only the step in progress and the closing kill-server.
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void AdbWatcher::SetListener(AndroidPhoneListener* listener) {
  std::vector<AdbDevice> replay;
  // Held through the replay, so a loss found meanwhile is reported after it and the new listener
  // does not end up with a phone that is gone. It also means that the old listener is in no call
  // once this returns, and that a listener must not call SetListener from its callback.
  std::lock_guard<std::mutex> calls(listener_lock_);
  listener_ = listener;
  if (listener == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(devices_lock_);
    for (const AdbDevice& d : devices_) {
      if (HasKind(d)) replay.push_back(d);
    }
  }
  for (const AdbDevice& d : replay) {
    const AnnouncementFields f = ReadAnnouncementFields(d.announcement.data());
    listener->OnAdbPhoneFound(f.id, f.kind, f.name, d.stream_port);
  }
}

std::vector<AdbDevice> AdbWatcher::DevicesForTesting() {
  std::lock_guard<std::mutex> hold(devices_lock_);
  return devices_;
}

std::string AdbWatcher::RunAdb(const std::vector<std::string>& arguments, bool wait) {
  platform::RunOptions options;
  options.wait_for_output = wait;
  options.first_output_limit_ms = options_.output_wait_ms;
  // Once stopping, only the final kill-server runs, and it is let finish.
  options.running = running_ ? &running_ : nullptr;
  platform::RunResult r = platform::RunProgram(options_.program, arguments, options);
  switch (r.status) {
    case platform::RunStatus::kOk:
      return std::move(r.output);
    case platform::RunStatus::kPipeFailed:
      RecordDiagnostic("mc", 89);
      // This text has no newline, so the parser finds no serial in it: a failed listing adds
      // nothing, and the devices already known are still probed.
      return "err";
    case platform::RunStatus::kStartFailed:
      RecordDiagnostic("mc." + std::to_string(r.error), 106);
      return "err";
  }
  return "err";
}

void AdbWatcher::RefreshDevices() {
  const std::string output = RunAdb({"devices"}, true);
  if (!running_) return;
  bool added;
  {
    std::lock_guard<std::mutex> hold(devices_lock_);
    added = MergeAdbSerials(devices_, ParseAdbDeviceSerials(output));
  }
  if (added) {
    // Only this thread changes the list, so it is walked without the lock between commands.
    for (size_t i = 0; i < devices_.size(); ++i) {
      uint16_t announcement_port, stream_port;
      std::string serial;
      {
        std::lock_guard<std::mutex> hold(devices_lock_);
        AdbDevice& d = devices_[i];
        // A device's own port counts as taken, so ports shift when a device joins: with 4600, 4601
        // and a new 0, the first moves to 4602, the second to the freed 4600 and the third gets
        // 4601.
        d.announcement_port =
            NextFreePort(devices_, &AdbDevice::announcement_port, kFirstAnnouncementPort);
        d.stream_port = NextFreePort(devices_, &AdbDevice::stream_port, kFirstStreamPort);
        announcement_port = d.announcement_port;
        stream_port = d.stream_port;
        serial = d.serial;
      }
      RunAdb({"-s", serial, "forward", "tcp:" + std::to_string(announcement_port),
              "tcp:" + std::to_string(kPhoneAnnouncementPort)},
             false);
      RunAdb({"-s", serial, "forward", "tcp:" + std::to_string(stream_port),
              "tcp:" + std::to_string(kPhoneStreamPort)},
             false);
    }
  }
  ++refresh_count_;
}

void AdbWatcher::ThreadMain() {
  platform::NameCurrentThread("zelvo-adb-watch");
  const std::string first = RunAdb({"devices"}, true);
  // Without an adb program there is nothing to watch, so the thread ends here. Otherwise this
  // first output is dropped and RefreshDevices asks again.
  if (first.find("adb: not found") != std::string::npos ||
      first.find("No such file or directory") != std::string::npos) {
    running_ = false;
    return;
  }
  // Without udev only resume and the periodic refresh remain; adb still works.
  notifications_ = platform::DeviceChangeWatch::Open();

  while (running_) {
    RefreshDevices();
    ProbeDevices();
    RemoveUnconfirmed();
    WaitForChange();
    // Cleared only after the wait has acted on it, so a change flagged from outside during the
    // refresh or the probes still cuts that wait short.
    g_device_change = kNoChange;
  }

  notifications_.reset();
  if (g_kill_on_exit) RunAdb({"kill-server"}, false);
  running_ = false;
}

void AdbWatcher::ProbeDevices() {
  for (size_t i = 0; running_ && i < devices_.size(); ++i) {
    AdbDevice device;
    {
      std::lock_guard<std::mutex> hold(devices_lock_);
      // Marked before the probe, so each way of failing leaves the mark in place and
      // RemoveUnconfirmed drops the device.
      devices_[i].unconfirmed = true;
      device = devices_[i];
    }
    if (!Probe(device)) continue;
    {
      std::lock_guard<std::mutex> hold(devices_lock_);
      devices_[i].unconfirmed = false;
      devices_[i].announcement = probe_announcement_;
      device = devices_[i];
    }
    // Called after devices_lock_ is released: reporting takes listener_lock_, and SetListener
    // takes the two in the opposite order, so nesting them here could deadlock.
    if (running_) ReportFound(device);
  }
}

bool AdbWatcher::Probe(AdbDevice& device) {
  auto transport = std::make_unique<TcpTransport>(this, kProbeIdleTimeoutSeconds);
  // Set before Connect, since an answer may come on the connection thread at once and a later
  // reset would wipe it out.
  probe_state_ = kProbing;
  const sockaddr_in target = platform::LoopbackAddress(device.announcement_port);
  const PhoneId none;
  if (!transport->Connect(reinterpret_cast<const sockaddr*>(&target), &none)) return false;
  // Whole steps only: a wait of 250 ms gives 2 steps, and one below 100 ms gives none.
  const int steps = options_.probe_wait_ms / kStepMs;
  for (int i = 0; i < steps && probe_state_ == kProbing && running_; ++i) {
    platform::SleepMilliseconds(kStepMs);
  }
  transport.reset();  // joins the connection thread: the announcement is complete
  return probe_state_ == kAnnouncementReceived;
}

// Takes out one device per pass and searches again from the start, because the lock is released
// for each report and the erase invalidates the iterator.
void AdbWatcher::RemoveUnconfirmed() {
  for (;;) {
    AdbDevice gone;
    {
      std::lock_guard<std::mutex> hold(devices_lock_);
      auto it = std::find_if(devices_.begin(), devices_.end(),
                             [](const AdbDevice& d) { return d.unconfirmed; });
      if (it == devices_.end()) return;
      gone = *it;
      devices_.erase(it);
    }
    if (running_) ReportLost(gone);
  }
}

void AdbWatcher::Idle(int ms) {
  if (notifications_) {
    switch (notifications_->Poll()) {
      case platform::DeviceChange::kArrived: g_device_change = kArrived; break;
      case platform::DeviceChange::kRemoved: g_device_change = kRemoved; break;
      case platform::DeviceChange::kResumed: g_device_change = kResumed; break;
      case platform::DeviceChange::kNone: break;
    }
  }
  options_.sleep(ms);
}

void AdbWatcher::WaitForChange() {
  // Up to 300 steps of 100 ms; any change ends this wait. Only an arrival goes on to the settling
  // loop, which a later removal or resume cuts short, while a removal leads straight to the next
  // refresh.
  for (int i = 0; i < kIdleSteps && running_ && g_device_change == kNoChange; ++i) Idle(kStepMs);
  for (int i = 0; i < kSettleSteps && running_ && g_device_change == kArrived; ++i) Idle(kStepMs);
  if (g_device_change == kResumed) {
    for (int i = 0; i < kResumeSteps && running_; ++i) Idle(kStepMs);
    std::lock_guard<std::mutex> hold(devices_lock_);
    // The emptied list makes the next refresh add each listed serial as new, which sets up the
    // forwards again. No loss is reported for the entries dropped here.
    devices_.clear();
  }
}

void AdbWatcher::ReportFound(const AdbDevice& device) {
  const AnnouncementFields f = ReadAnnouncementFields(device.announcement.data());
  std::lock_guard<std::mutex> calls(listener_lock_);
  if (listener_ != nullptr) listener_->OnAdbPhoneFound(f.id, f.kind, f.name, device.stream_port);
}

void AdbWatcher::ReportLost(const AdbDevice& device) {
  const AnnouncementFields f = ReadAnnouncementFields(device.announcement.data());
  std::lock_guard<std::mutex> calls(listener_lock_);
  if (listener_ != nullptr) listener_->OnAdbPhoneLost(f.id);
}

void AdbWatcher::OnFirstMessage(Transport* /*transport*/) {}

// The phone may close right after its announcement; that must not undo the announcement, so
// only a probe still waiting is ended.
void AdbWatcher::OnFailed(Transport* /*transport*/) {
  int probing = kProbing;
  probe_state_.compare_exchange_strong(probing, kProbeIdle);
}

void AdbWatcher::OnClosed(Transport* transport) { OnFailed(transport); }

void AdbWatcher::OnMessage(Transport* /*transport*/, const uint8_t* message, size_t length) {
  // A message shorter than an announcement is not one, whatever its type byte says.
  if (length < msg::kAnnouncementLength || msg::HeaderType(message) != msg::kAnnouncement) return;
  if (probe_state_ != kProbing) return;
  // Copied before the state changes, so whoever sees kAnnouncementReceived finds the bytes
  // complete; later announcements on the same connection are ignored by the check above.
  std::memcpy(probe_announcement_.data(), message, msg::kAnnouncementLength);
  probe_state_ = kAnnouncementReceived;
}
