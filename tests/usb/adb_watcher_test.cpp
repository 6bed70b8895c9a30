#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "engine/core/phone_registry.h"
#include "engine/transport/stored_error.h"
#include "engine/discovery/adb_watcher.h"
#include "tests/core/registry_fixture.h"
#include "tests/support/test_environment.h"
#include "tests/usb/usb_test_support.h"

namespace {

using namespace usbtest;
using test_support::ScopedEnvironmentVariable;
using test_support::ScopedFolderVariable;
using test_support::TempFolder;

// The adb stand-in plays the attached devices; each device's port 4697 leads to a PortDouble
// that sends its announcement.
class AdbWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state_.ok() && config_.ok());
    // Each test has its own settings folder: nothing may be remembered as pending from before.
    ForwardStoredError(nullptr);
    AdbWatcher::SetDeviceChangeFlag(AdbWatcher::kNoChange);
    AdbWatcher::SetKillOnExit(true);
  }
  void TearDown() override {
    watching_ = nullptr;
    watcher_.reset();
    AdbWatcher::SetDeviceChangeFlag(AdbWatcher::kNoChange);
  }

  std::string StatePath(const char* name) const { return (state_.path() / name).string(); }

  void SetDevices(const std::string& listing) { WriteFile(StatePath("devices"), listing); }
  // Adds a device whose app answers with `id`, or, with id 0, a device whose app is not running.
  void AddPhone(const std::string& serial, uint8_t id) {
    auto phone = std::make_unique<PortDouble>();
    ASSERT_TRUE(phone->ok());
    if (id != 0) phone->SetGreetings({Announcement(Id(id), 2, ("Phone " + serial).c_str())});
    targets_ += serial + " 4697 127.0.0.1:" + std::to_string(phone->port()) + "\n";
    WriteFile(StatePath("targets"), targets_);
    phones_.push_back(std::move(phone));
  }
  void RemoveTargets() {
    targets_.clear();
    WriteFile(StatePath("targets"), "");
  }

  void StartWatcher() {
    AdbWatcher::Options options;
    options.sleep = [this](int ms) { FakeSleep(ms); };
    // Each stand-in call starts an interpreter, which a busy machine makes slow.
    options.output_wait_ms = 60000;
    options.probe_wait_ms = 20000;
    watcher_ = std::make_unique<AdbWatcher>(&listener_, options);
    watching_ = watcher_.get();
  }

  // Idle steps cost 1 ms of real time; a test can have the first step of the next wait raise
  // a device change and then read how much idle time passed before the next refresh.
  void FakeSleep(int ms) {
    AdbWatcher* watcher = watching_;
    const int refreshes = watcher != nullptr ? watcher->refresh_count() : -1;
    const bool wait_begins = refreshes != last_refreshes_;
    last_refreshes_ = refreshes;
    if (wait_begins && measuring_) {
      measuring_ = false;
      measured_done_ = true;
    }
    const int raise = wait_begins && watcher != nullptr ? raise_.exchange(-1) : -1;
    if (raise >= 0) {
      if (raise != AdbWatcher::kNoChange) AdbWatcher::SetDeviceChangeFlag(raise);
      measured_ms_ = 0;
      measuring_ = true;
    }
    if (measuring_) measured_ms_ += ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  bool WaitRefreshes(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (watcher_->refresh_count() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  size_t CountLog(const std::string& line) {
    const std::string log = ReadFile(StatePath("log"));
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  std::string Found(uint8_t id, const std::string& serial, uint16_t port) {
    return "adb-found " + Id(id).IdText() + " 2 Phone " + serial + " " + std::to_string(port);
  }

  TempFolder state_{"zelvo-adb"};
  ScopedEnvironmentVariable fake_state_{"FAKE_ADB_DIR", state_.string().c_str()};
  ScopedEnvironmentVariable path_{
      "PATH", (std::string(ZELVO_FAKE_ADB_DIR) + ":" + std::getenv("PATH")).c_str()};
  ScopedFolderVariable config_{"XDG_CONFIG_HOME", "zelvo-adb-config"};
  std::string targets_;
  std::vector<std::unique_ptr<PortDouble>> phones_;
  RecordingListener listener_;
  std::atomic<int> raise_{-1};
  std::atomic<int> measured_ms_{0};
  std::atomic<bool> measuring_{false};
  std::atomic<bool> measured_done_{false};
  std::atomic<AdbWatcher*> watching_{nullptr};
  int last_refreshes_ = -2;  // watcher thread only
  std::unique_ptr<AdbWatcher> watcher_;
};

TEST_F(AdbWatcherTest, FindsAPhoneThroughItsForwardsAndStopsTheServerOnExit) {
  AddPhone("SER1", 7);
  SetDevices("List of devices attached\r\nSER1\tdevice\r\nSER2\tunauthorized\r\n\r\n");
  StartWatcher();
  size_t cursor = 0;
  ASSERT_TRUE(listener_.Expect(Found(7, "SER1", 4699), &cursor)) << listener_.log().Dump();
  EXPECT_EQ(CountLog("-s SER1 forward tcp:4600 tcp:4697"), 1u);
  EXPECT_EQ(CountLog("-s SER1 forward tcp:4699 tcp:4699"), 1u);
  EXPECT_EQ(CountLog("SER2"), 0u);

  // A listener attached later hears of the phone at once.
  RecordingListener late;
  watcher_->SetListener(&late);
  EXPECT_EQ(late.Count(Found(7, "SER1", 4699)), 1u)
      << late.log().Dump() << "devices " << watcher_->DevicesForTesting().size() << "\n"
      << listener_.log().Dump() << ReadFile(StatePath("log"));

  watcher_.reset();
  EXPECT_EQ(CountLog("kill-server"), 1u);
}

TEST_F(AdbWatcherTest, AddedDeviceMovesEveryDeviceToNewPortsAndReissuesAllForwards) {
  AddPhone("A", 1);
  AddPhone("B", 2);
  AddPhone("C", 3);
  SetDevices("A\tdevice\r\nB\tdevice\r\n");
  StartWatcher();
  size_t cursor = 0;
  ASSERT_TRUE(listener_.Expect(Found(1, "A", 4699), &cursor))
      << listener_.log().Dump() << ReadFile(StatePath("log"));
  ASSERT_TRUE(listener_.Expect(Found(2, "B", 4700), &cursor));
  EXPECT_EQ(CountLog("-s B forward tcp:4601 tcp:4697"), 1u);

  SetDevices("A\tdevice\r\nB\tdevice\r\nC\tdevice\r\n");
  raise_ = AdbWatcher::kRemoved;
  ASSERT_TRUE(listener_.Expect(Found(1, "A", 4701), &cursor)) << listener_.log().Dump();
  ASSERT_TRUE(listener_.Expect(Found(2, "B", 4699), &cursor))
      << listener_.log().Dump() << ReadFile(StatePath("log"));
  ASSERT_TRUE(listener_.Expect(Found(3, "C", 4700), &cursor));
  for (const char* forward :
       {"-s A forward tcp:4602 tcp:4697", "-s A forward tcp:4701 tcp:4699",
        "-s B forward tcp:4600 tcp:4697", "-s B forward tcp:4699 tcp:4699",
        "-s C forward tcp:4601 tcp:4697", "-s C forward tcp:4700 tcp:4699"}) {
    EXPECT_GE(CountLog(forward), 1u) << forward;
  }
  EXPECT_EQ(CountLog("forward"), 4u + 6u);
}

TEST_F(AdbWatcherTest, FailedProbeRemovesTheDeviceAndTheNextRefreshAddsItAgain) {
  AddPhone("SER1", 0);  // the app is not running: the forward leads nowhere
  SetDevices("SER1\tdevice\r\n");
  StartWatcher();
  size_t cursor = 0;
  ASSERT_TRUE(listener_.Expect("adb-lost 0", &cursor)) << listener_.log().Dump();
  EXPECT_TRUE(watcher_->DevicesForTesting().empty());

  // The app starts: the device is new again, so its forwards are issued once more.
  RemoveTargets();
  AddPhone("SER1", 9);
  raise_ = AdbWatcher::kRemoved;
  ASSERT_TRUE(listener_.Expect(Found(9, "SER1", 4699), &cursor)) << listener_.log().Dump();
  EXPECT_GE(CountLog("-s SER1 forward tcp:4600 tcp:4697"), 2u);
}

struct WaitCase {
  const char* what;
  int change;
  int idle_ms;  // idle time from the notification (or the start of idling) to the refresh
};

class AdbWatcherWaitTest : public AdbWatcherTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(AdbWatcherWaitTest, NextRefreshFollowsTheDeviceChange) {
  AddPhone("SER1", 4);
  SetDevices("SER1\tdevice\r\n");
  StartWatcher();
  size_t cursor = 0;
  ASSERT_TRUE(listener_.Expect(Found(4, "SER1", 4699), &cursor));
  // The change is raised at the start of the next wait; the measurement covers that one wait.
  raise_ = GetParam().change;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!measured_done_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(measured_done_);
  EXPECT_EQ(measured_ms_, GetParam().idle_ms);

  if (GetParam().change == AdbWatcher::kResumed) {
    // The list was emptied without lost reports and rebuilt: forwards issued again, found again.
    ASSERT_TRUE(listener_.Expect(Found(4, "SER1", 4699), &cursor));
    EXPECT_EQ(CountLog("-s SER1 forward tcp:4600 tcp:4697"), 2u);
    EXPECT_EQ(listener_.Count("adb-lost " + Id(4).IdText()), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AdbWatcherWaitTest,
    ::testing::Values(WaitCase{"nothing", AdbWatcher::kNoChange, 30000},
                      WaitCase{"arrival_settles", AdbWatcher::kArrived, 100 + 2000},
                      WaitCase{"removal_at_once", AdbWatcher::kRemoved, 100},
                      WaitCase{"resume_rebuilds", AdbWatcher::kResumed, 100 + 5000}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.what; });

TEST_F(AdbWatcherTest, MissingAdbIsRecordedAndTheWatcherKeepsWaiting) {
  TempFolder empty("zelvo-nopath");
  ScopedEnvironmentVariable no_adb("PATH", empty.string().c_str());
  StartWatcher();
  ASSERT_TRUE(WaitRefreshes(2));
  EXPECT_TRUE(watcher_->running());
  EXPECT_TRUE(watcher_->DevicesForTesting().empty());
  const std::string entry = ReadFile(config_.string() + "/zelvo/Software/Zelvo/webcam/erd");
  EXPECT_EQ(entry, "we:mc.2:106");
}

TEST_F(AdbWatcherTest, AdbReportingItselfMissingEndsTheWatcherWithoutKillServer) {
  SetDevices("/system/bin/sh: adb: not found\n");
  StartWatcher();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (watcher_->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(watcher_->running());
  watcher_.reset();
  EXPECT_EQ(CountLog("kill-server"), 0u);
}

TEST_F(AdbWatcherTest, GarbageListingAddsNothingAndAHangingAdbDoesNotHoldTheShutdown) {
  std::string garbage(5000, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131) % 251);
  SetDevices(garbage + "\ndevice\r\n\t\tdevice\n");
  StartWatcher();
  ASSERT_TRUE(WaitRefreshes(2));
  EXPECT_TRUE(watcher_->DevicesForTesting().empty());
  EXPECT_TRUE(watcher_->running());

  WriteFile(StatePath("hang"), "");
  raise_ = AdbWatcher::kRemoved;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (CountLog("hanging") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(CountLog("hanging"), 1u);
  // Only the listing hangs; the final kill-server must still be issued and answered.
  std::remove(StatePath("hang").c_str());
  const auto start = std::chrono::steady_clock::now();
  watcher_.reset();
  // The hung listing is killed at the stop, not waited out (its output limit here is 60 s).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(CountLog("kill-server"), 1u);
}

// The engine's own watcher finds an attached phone at once, usually before the host opens the
// instance; the instance must still connect it when it opens, not at the next listing 30 s on.
TEST_F(AdbWatcherTest, PhoneFoundBeforeTheInstanceOpensIsConnectedOnceItOpens) {
  citest::UsePrivateEnvironment();
  PhoneRegistry::Get().Clear();
  AddPhone("SER1", 5);
  PortDouble stream;
  targets_ += "SER1 4699 127.0.0.1:" + std::to_string(stream.port()) + "\n";
  WriteFile(StatePath("targets"), targets_);
  SetDevices("SER1\tdevice\n");

  regtest::TestInstance instance(0);
  ASSERT_NE(instance.adb_watcher(), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  auto found = [&] {
    for (const AdbDevice& d : instance.adb_watcher()->DevicesForTesting())
      if (d.announcement[20] != 0) return true;  // a kind code: the announcement was read
    return false;
  };
  while (!found() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(found());
  EXPECT_FALSE(regtest::Exists(Id(5))) << "reported to an instance that is not open";

  ASSERT_TRUE(instance.OpenOnChannel());
  EXPECT_TRUE(regtest::Exists(Id(5)));
  ASSERT_TRUE(instance.clock.Advance(2.5));  // past the worker's start-up delay
  const auto connect_deadline = std::chrono::steady_clock::now() + kWait;
  while (stream.connections() == 0 && std::chrono::steady_clock::now() < connect_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(stream.connections(), 1) << "the phone was not connected over its forward";
  instance.clock.Release();
  PhoneRegistry::Get().Clear();
}

}  // namespace
