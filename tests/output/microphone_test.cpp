// The slot's microphone against a driver double published in the device folder: open and status
// checks, the backlog drop rule, long packets, a stalled device host and one that goes away,
// comes back or appears late.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/output/device_table.h"
#include "engine/output/microphone.h"
#include "platform/device_registry.h"
#include "tests/output/camera_output_fixture.h"
#include "tests/support/wait.h"

namespace output_test {
namespace {

// Plays the microphone driver: answers its status with `query_value` (or fails it) and every
// write with the fill level a driver whose FIFO held `backlog` bytes before it reports: that
// plus one 8-byte frame per sample written.
class MicrophoneDouble {
 public:
  explicit MicrophoneDouble(uint32_t slot) {
    platform::PublishedDevice::Options options;
    options.name = "mic" + std::to_string(slot);
    options.categories = {device_table::kCaptureCategory};
    options.hardware_ids = {"ROOT\\ZelvoA" + std::to_string(slot)};
    device_ = platform::PublishedDevice::Publish(
        options, [this](uint32_t code, const uint8_t* in, size_t in_length, uint8_t* out,
                        size_t capacity, uint32_t* information) {
          return Answer(code, in, in_length, out, capacity, information);
        });
    EXPECT_NE(device_, nullptr);
  }
  ~MicrophoneDouble() {
    Release();
    device_.reset();
  }

  size_t WriteCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes.size();
  }
  // Holds every write request until Release: the device host stalls.
  void Stall() {
    std::lock_guard<std::mutex> lock(mutex);
    stalled_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stalled_ = false;
    }
    released_.notify_all();
  }
  bool WaitForStalledWrite() {
    return test_support::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return held_ > 0;
    });
  }

  std::mutex mutex;
  bool fail_query = false;
  uint32_t query_value = 1;
  std::vector<int32_t> backlogs{0};  // one per write, the last one repeats
  std::vector<uint32_t> codes;
  std::vector<uint32_t> open_input;
  std::vector<std::vector<int16_t>> writes;

 private:
  int32_t Answer(uint32_t code, const uint8_t* in, size_t in_length, uint8_t* out, size_t capacity,
                 uint32_t* information) {
    std::unique_lock<std::mutex> lock(mutex);
    codes.push_back(code);
    *information = 0;
    if (code == Microphone::kOpenCode) {
      open_input.assign(in_length / 4, 0);
      std::memcpy(open_input.data(), in, open_input.size() * 4);
    } else if (code == Microphone::kQueryCode) {
      if (fail_query || capacity < 4) return platform::kStatusUnsuccessful;
      std::memcpy(out, &query_value, 4);
      *information = 4;
    } else if (code == Microphone::kWriteCode) {
      ++held_;
      released_.wait(lock, [&] { return !stalled_; });
      --held_;
      std::vector<int16_t>& w = writes.emplace_back(in_length / 2);
      std::memcpy(w.data(), in, w.size() * 2);
      const int32_t backlog = backlogs[std::min(writes.size() - 1, backlogs.size() - 1)];
      const uint32_t reply[2] = {static_cast<uint32_t>(in_length),
                                 static_cast<uint32_t>(backlog + 4 * static_cast<int32_t>(in_length))};
      if (capacity < sizeof reply) return platform::kStatusBufferTooSmall;
      std::memcpy(out, reply, sizeof reply);
      *information = sizeof reply;
    }
    return 0;
  }

  bool stalled_ = false;
  int held_ = 0;
  std::condition_variable released_;
  std::unique_ptr<platform::PublishedDevice> device_;  // last: stopped before the rest goes
};

class MicrophoneTest : public OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    // On Windows devices are drivers: nothing can play one here.
    if (platform::DeviceFolder().empty()) GTEST_SKIP() << "no device double can be published here";
  }
  void Open(Microphone& mic, uint32_t slot) {
    device_table::DiscoverDevices();
    mic.Open(slot);
  }
  // A 20 ms packet whose sample j is j, so a dropped sample shows by its value.
  static std::vector<int16_t> Ramp(size_t samples) {
    std::vector<int16_t> pcm(samples);
    for (size_t j = 0; j < samples; ++j) pcm[j] = static_cast<int16_t>(j);
    return pcm;
  }
  static std::vector<int16_t> Missing(const std::vector<int16_t>& written, size_t samples) {
    std::vector<int16_t> missing;
    size_t i = 0;
    for (size_t j = 0; j < samples; ++j) {
      if (i < written.size() && written[i] == static_cast<int16_t>(j)) {
        ++i;
      } else {
        missing.push_back(static_cast<int16_t>(j));
      }
    }
    return missing;
  }
  // Pushes one packet and waits until the driver has it, so that none is left out for being
  // queued behind a slow writer.
  static void PushAndWait(Microphone& mic, MicrophoneDouble& driver, const std::vector<int16_t>& pcm) {
    const size_t before = driver.WriteCount();
    mic.PushPcm(pcm.data(), static_cast<uint32_t>(2 * pcm.size()));
    ASSERT_TRUE(test_support::WaitUntil([&] { return driver.WriteCount() > before; }));
  }
};

TEST_F(MicrophoneTest, OpenChecksTheDriverStatus) {
  struct Case {
    const char* what;
    bool fail_query;
    uint32_t value;
    bool present;
    const char* diagnostic;
  } cases[] = {
      {"ours", false, 1, true, ""},
      {"status fails", true, 1, false, "we:s:256"},
      {"another value", false, 2, false, "we:s:263"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MicrophoneDouble driver(2);
    driver.fail_query = c.fail_query;
    driver.query_value = c.value;
    Microphone mic;
    Open(mic, 2);
    EXPECT_EQ(mic.present(), c.present);
    EXPECT_EQ(TakeDiagnostic(), c.diagnostic);
    std::lock_guard<std::mutex> lock(driver.mutex);
    EXPECT_EQ(driver.open_input, (std::vector<uint32_t>{1, 2}));
  }
}

TEST_F(MicrophoneTest, NoDeviceMeansNoMicrophoneAndNoDiagnostic) {
  Microphone mic;
  Open(mic, 3);
  EXPECT_FALSE(mic.present());
  EXPECT_EQ(TakeDiagnostic(), "");
  const std::vector<int16_t> pcm = Ramp(960);
  mic.PushPcm(pcm.data(), 2 * 960);  // no device: nothing happens
}

TEST_F(MicrophoneTest, SteadyBacklogDropsSamplesOnlyAfterAHundredWrites) {
  struct Case {
    const char* what;
    std::vector<int32_t> backlogs;  // per write, the last repeats
    std::vector<int16_t> dropped_after_100;
  } cases[] = {
      // Backlogs count above the 20 ms (7,680 bytes) a stream that keeps pace may hold.
      {"backlog 2,000 over: k = 2", {9680}, {480}},
      {"backlog 2,400 over: k = 3", {10080}, {320, 640}},
      {"backlog 700 over: k = 0", {8380}, {}},
      {"a stream that keeps pace: the FIFO is empty before each write", {0}, {}},
      {"a stream that keeps pace behind a reader that drains 10 ms at a time", {3840}, {}},
      {"... and whose packets come up to 8 ms late", {3840, 6900, 3840, 4500}, {}},
      {"wide spread", {7780, 11680, 7780, 11680, 7780, 11680, 7780, 11680, 7780, 11680}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MicrophoneDouble driver(1);
    // The spread case alternates for ever.
    std::vector<int32_t> backlogs = c.backlogs;
    while (backlogs.size() > 1 && backlogs.size() < 120) backlogs.push_back(backlogs[backlogs.size() - 2]);
    driver.backlogs = backlogs;
    Microphone mic;
    Open(mic, 1);
    ASSERT_TRUE(mic.present());
    const std::vector<int16_t> pcm = Ramp(960);
    for (int i = 0; i < 101; ++i) PushAndWait(mic, driver, pcm);
    std::lock_guard<std::mutex> lock(driver.mutex);
    ASSERT_EQ(driver.writes.size(), 101u);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(driver.writes[i].size(), 960u) << "write " << i;
    EXPECT_EQ(Missing(driver.writes[100], 960), c.dropped_after_100);
  }
}

TEST_F(MicrophoneTest, PacketLongerThanTheStagingBufferGoesOutWhole) {
  MicrophoneDouble driver(0);
  Microphone mic;
  Open(mic, 0);
  ASSERT_TRUE(mic.present());
  const std::vector<int16_t> pcm = Ramp(5760);  // 120 ms, Opus's longest frame
  mic.PushPcm(pcm.data(), 2 * 5760);
  ASSERT_TRUE(test_support::WaitUntil([&] { return driver.WriteCount() == 3; }));
  std::lock_guard<std::mutex> lock(driver.mutex);
  std::vector<int16_t> all;
  for (const auto& w : driver.writes) {
    EXPECT_LE(w.size(), static_cast<size_t>(Microphone::kStagingSamples));
    all.insert(all.end(), w.begin(), w.end());
  }
  EXPECT_EQ(all, pcm);
}

TEST_F(MicrophoneTest, CloseTellsTheDriver) {
  MicrophoneDouble driver(0);
  {
    Microphone mic;
    Open(mic, 0);
    ASSERT_TRUE(mic.present());
  }
  std::lock_guard<std::mutex> lock(driver.mutex);
  ASSERT_FALSE(driver.codes.empty());
  EXPECT_EQ(driver.codes.back(), Microphone::kCloseCode);
}

// The message thread hands each packet over and goes on: a device host that stalls costs
// audio, not the thread that also carries the video and the ping replies, and the audio flows
// again on the same connection when the host answers.
TEST_F(MicrophoneTest, AStalledDeviceHostNeverHoldsUpTheMessageThread) {
  MicrophoneDouble driver(2);
  Microphone mic;
  Open(mic, 2);
  ASSERT_TRUE(mic.present());
  driver.Stall();
  const std::vector<int16_t> pcm = Ramp(960);
  mic.PushPcm(pcm.data(), 2 * 960);
  ASSERT_TRUE(driver.WaitForStalledWrite());
  // A whole second of packets while the host holds the first one: each is queued or, once the
  // queue holds its 200 ms, takes the place of the oldest.
  for (int i = 0; i < 50; ++i) mic.PushPcm(pcm.data(), 2 * 960);
  {
    std::lock_guard<std::mutex> lock(driver.mutex);
    EXPECT_TRUE(driver.writes.empty()) << "the host answered while the pushes ran";
  }
  EXPECT_EQ(mic.dropped_packets(), 50u - Microphone::kQueueSamples / 960);
  driver.Release();
  const size_t expected = 1 + Microphone::kQueueSamples / 960;
  ASSERT_TRUE(test_support::WaitUntil([&] { return driver.WriteCount() == expected; }));
  EXPECT_TRUE(mic.present());
  std::lock_guard<std::mutex> lock(driver.mutex);
  EXPECT_EQ(std::count(driver.codes.begin(), driver.codes.end(), Microphone::kOpenCode), 1);
}

// The device host is killed and started again while the phone streams: the writer finds it
// again by itself, without a new stream start.
TEST_F(MicrophoneTest, ARestartedDeviceHostIsTakenAgainWithoutAReconnect) {
  auto driver = std::make_unique<MicrophoneDouble>(1);
  Microphone mic;
  Open(mic, 1);
  ASSERT_TRUE(mic.present());
  const std::vector<int16_t> pcm = Ramp(960);
  PushAndWait(mic, *driver, pcm);

  driver.reset();  // the device host goes away
  mic.PushPcm(pcm.data(), 2 * 960);
  ASSERT_TRUE(test_support::WaitUntil([&] { return !mic.present(); }));

  driver = std::make_unique<MicrophoneDouble>(1);  // and comes back at the same path
  ASSERT_TRUE(test_support::WaitUntil([&] { return mic.present(); }));
  PushAndWait(mic, *driver, pcm);
  std::lock_guard<std::mutex> lock(driver->mutex);
  EXPECT_EQ(driver->open_input, (std::vector<uint32_t>{1, 1}));
  ASSERT_EQ(driver->writes.size(), 1u);
  EXPECT_EQ(driver->writes[0], pcm);
}

// A device host started after the output opened: the microphone is taken when it appears.
TEST_F(MicrophoneTest, ADeviceHostStartedLaterIsTaken) {
  Microphone mic;
  Open(mic, 3);
  EXPECT_FALSE(mic.present());
  MicrophoneDouble driver(3);
  ASSERT_TRUE(test_support::WaitUntil([&] { return mic.present(); }));
  PushAndWait(mic, driver, Ramp(960));
  EXPECT_EQ(TakeDiagnostic(), "");
}

// Whether the microphone is there is read on the host's thread (EAudioDisabled) while the
// writer loses and takes the device again.
TEST_F(MicrophoneTest, PresenceIsReadSafelyWhileTheDeviceIsTakenAgain) {
  auto driver = std::make_unique<MicrophoneDouble>(0);
  Microphone mic;
  Open(mic, 0);
  ASSERT_TRUE(mic.present());
  std::atomic<bool> done{false};
  std::atomic<int> seen_absent{0};
  std::thread host([&] {
    while (!done) seen_absent += mic.present() ? 0 : 1;
  });
  const std::vector<int16_t> pcm = Ramp(960);
  for (int round = 0; round < 3; ++round) {
    driver.reset();
    mic.PushPcm(pcm.data(), 2 * 960);
    mic.ReopenIfLost();
    driver = std::make_unique<MicrophoneDouble>(0);
    mic.ReopenIfLost();
    ASSERT_TRUE(test_support::WaitUntil([&] { return mic.present(); }));
    PushAndWait(mic, *driver, pcm);
  }
  done = true;
  host.join();
}

}  // namespace
}  // namespace output_test
