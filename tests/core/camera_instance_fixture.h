#pragma once
// Camera instances on a real virtual camera channel, with a host and a phone transport that
// record what they are given.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/camera_instance.h"
#include "engine/base/message_protocol.h"
#include "engine/core/phone_registry.h"
#include "engine/output/channel_layout.h"
#include "platform/clock.h"
#include "platform/shared_objects.h"
#include "tests/support/fake_transport.h"
#include "tests/support/manual_worker_clock.h"
#include "tests/support/null_host_events.h"
#include "tests/support/phone_ids.h"
#include "tests/support/test_environment.h"
#include "tests/support/wait.h"

namespace citest {

// Polls `done` until it holds or `seconds` pass.
inline bool WaitFor(const std::function<bool()>& done, double seconds = 10.0) {
  return test_support::WaitUntil(done, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

// A private object namespace, settings folder and device folder for this test process; the
// folders go when the process ends.
inline void UsePrivateEnvironment() {
  static const struct Environment {
    test_support::TempFolder settings{"zelvo-ci-settings"};
    test_support::TempFolder devices{"zelvo-ci-devices"};
    Environment() {
      test_support::UsePrivateObjectNamespace("ci");
      if (!settings.ok() || !devices.ok()) std::abort();
      test_support::SetEnvironmentValue("XDG_CONFIG_HOME", settings.string().c_str());
      test_support::SetEnvironmentValue("ZELVO_DEVICE_DIR", devices.string().c_str());
    }
  } environment;
  (void)environment;
}

// The camera source's side of a slot's channel: created with the channel's exact size and
// version, removed again at the end.
class TestChannel {
 public:
  explicit TestChannel(int slot) : name_(channel::kChannelNames[slot]) {
    UsePrivateEnvironment();
    memory_ = platform::SharedMemory::Create(name_, channel::kChannelBytes);
    if (memory_) msg::WriteU32(memory_->data() + channel::kVersionOffset, channel::kChannelVersion);
  }
  ~TestChannel() {
    memory_.reset();
    platform::RemoveSharedObject(name_);
  }
  bool ok() const { return memory_ != nullptr; }
  // Revision 0 channels tell "a consumer reads" by their active flag.
  void SetReaderActive(bool on) {
    msg::WriteU32(memory_->data() + channel::kActiveFlagOffset, on ? 1 : 0);
  }

 private:
  std::string name_;
  std::unique_ptr<platform::SharedMemory> memory_;
};

class RecordingHost : public test_support::NullHostEvents {
 public:
  struct Call {
    std::string what;
    std::vector<double> values;
    std::string text;
  };
  struct List {
    double at;
    std::vector<PhoneListEntry> entries;
  };

  void ReportPhoneList(const std::vector<PhoneListEntry>& entries) override {
    std::lock_guard<std::mutex> hold(lock_);
    lists_.push_back({clock->Now(), entries});
  }
  void ReportValues19(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    Add({"values19", {double(a), double(b), double(c), double(d)}, ""});
  }
  void ReportValues20(float x, float y, float z, uint32_t n) override {
    Add({"values20", {x, y, z, double(n)}, ""});
  }
  void ReportValues21(float a, float b, float c, float d) override {
    Add({"values21", {a, b, c, d}, ""});
  }
  void ReportValues22(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override {
    Add({"values22", {double(a), double(b), double(c), double(d)}, ""});
  }
  void ReportFocusDistance(uint32_t n, float x) override { Add({"focus", {double(n), x}, ""}); }
  void ReportButton(uint32_t a, uint32_t b) override { Add({"button", {double(a), double(b)}, ""}); }
  void ReportNameList(const char* text, uint32_t n) override { Add({"names", {double(n)}, text}); }
  uint64_t LookupPasscodeHash(const PhoneId& id, const char* name) override {
    Add({"lookup", {double(id.bytes[0])}, name});
    return 0x1122334455667788ULL;
  }
  // Answers "Automatic"; once held, only when the test lets it.
  int ReportFormatList(const char*) override {
    std::unique_lock<std::mutex> hold(gate_lock_);
    format_list_asked_ = true;
    gate_.notify_all();
    gate_.wait(hold, [&] { return !format_list_held_; });
    return 0;
  }
  void HoldFormatList() {
    std::lock_guard<std::mutex> hold(gate_lock_);
    format_list_held_ = true;
  }
  bool WaitFormatListAsked() {
    std::unique_lock<std::mutex> hold(gate_lock_);
    return gate_.wait_for(hold, std::chrono::seconds(10), [&] { return format_list_asked_; });
  }
  void AnswerFormatList() {
    std::lock_guard<std::mutex> hold(gate_lock_);
    format_list_held_ = false;
    gate_.notify_all();
  }

  WorkerClock* clock = &WorkerClock::System();  // what `List::at` is read from

  std::vector<List> lists() {
    std::lock_guard<std::mutex> hold(lock_);
    return lists_;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  void Add(Call c) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(c));
  }
  std::mutex lock_;
  std::vector<List> lists_;
  std::vector<Call> calls_;
  std::mutex gate_lock_;
  std::condition_variable gate_;
  bool format_list_held_ = false;
  bool format_list_asked_ = false;
};

// A phone connection that keeps every message sent through it.
using test_support::RecordingTransport;

// Its worker runs on a clock of its own that only the test moves.
class TestInstance : public CameraInstance {
 public:
  explicit TestInstance(uint32_t index, int count = 1) : CameraInstance(count, index, &host) {
    set_clock(&clock);
    host.clock = &clock;
  }

  // Moves the worker's clock on one tick at a time until `done` holds (10 s of real time at
  // most); for tests that wait on a real thread as well.
  bool RunUntil(const std::function<bool()>& done) {
    const double end = MonotonicSeconds() + 10.0;
    while (!done()) {
      if (MonotonicSeconds() > end || !clock.Advance(0.1)) return false;
      platform::SleepMilliseconds(1);
    }
    return true;
  }
  ~TestInstance() override {
    Unregister();
    clock.Release();
    Stop();
  }

  void ReportStatus(const PhoneId& id, int32_t state) override {
    std::lock_guard<std::mutex> hold(status_lock_);
    statuses_.emplace_back(id, state);
  }

  // Transport ownership as the selection code has it.
  using PhoneSession::DestroyTcpTransport;
  using PhoneSession::DestroyMuxTransport;
  std::unique_ptr<TcpTransport>& tcp() { return tcp_transport_; }
  std::unique_ptr<Transport>& mux() { return mux_transport_; }

  RecordingHost host;
  test_support::ManualWorkerClock clock;

 private:
  std::mutex status_lock_;
  std::vector<std::pair<PhoneId, int32_t>> statuses_;
};

// Private environment and an empty phone registry around each test.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UsePrivateEnvironment();
    PhoneRegistry::Get().Clear();
  }
  void TearDown() override { PhoneRegistry::Get().Clear(); }
};

// A Hello offering `formats`, with the HEVC flag when asked.
inline std::vector<uint8_t> Hello(const std::vector<VideoFormat>& formats, bool hevc = false) {
  std::vector<uint8_t> m(12 + 12 * formats.size());
  msg::WriteHeader(m.data(), static_cast<uint32_t>(m.size()), msg::kHello);
  m[6] = hevc ? 1 : 0;
  msg::WriteU32(&m[8], static_cast<uint32_t>(formats.size()));
  for (size_t i = 0; i < formats.size(); ++i) {
    msg::WriteU32(&m[12 + 12 * i], formats[i].width);
    msg::WriteU32(&m[16 + 12 * i], formats[i].height);
    msg::WriteF32(&m[20 + 12 * i], formats[i].frame_rate);
  }
  return m;
}

inline PhoneId Id(uint8_t first) { return test_support::PhoneIdOf(first); }

// Adds a selectable, named, idle phone with an IPv4 route.
inline void AddPhone(const PhoneId& id, const char* name, const sockaddr_in& route) {
  PhoneRegistry& registry = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(registry.lock());
  PhoneRecord* record = registry.AppendLocked(id);
  record->kind = 7;
  record->SetName(name);
  record->ipv4_route = route;
}

inline EngineEvent Refresh(double delay) {
  EngineEvent e;
  e.kind = EngineEvent::kRefreshList;
  e.delay = delay;
  return e;
}

inline EngineEvent Select(const PhoneId& id) {
  EngineEvent e;
  e.kind = EngineEvent::kSelectPhone;
  e.phone_id = id;
  return e;
}

}  // namespace citest
