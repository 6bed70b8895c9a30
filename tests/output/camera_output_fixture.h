/*
 * Tests derive from OutputTest, whose SetUp redirects shared object names and two environment
 * variables before the test body builds an output. The body hands listener_ to that output, and
 * callbacks are stored under a mutex until the test reads them back as copies. TestChannel plays
 * the other end of the shared memory: it creates the block, writes version and request fields into
 * it, and removes the name when destroyed.
 */
#pragma once
// Per-test isolation for camera output tests: a fresh object namespace, device folder and
// settings folder, a channel created the way a camera source creates it, and a recording
// OutputListener.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/output/camera_output.h"
#include "engine/output/channel_layout.h"
#include "engine/output/output_listener.h"
#include "platform/shared_objects.h"
#include "tests/support/diagnostics.h"
#include "tests/support/test_environment.h"

namespace output_test {

class RecordingListener : public OutputListener {
 public:
  void OnReaderValue(uint32_t value) override {
    // The pump thread can report while the test thread polls Values() or Actives(), so each access
    // takes the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    values.push_back(value);
  }
  void OnReaderActive(bool active) override {
    std::lock_guard<std::mutex> lock(mutex_);
    actives.push_back(active);
  }
  std::vector<uint32_t> Values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values;
  }
  std::vector<bool> Actives() {
    std::lock_guard<std::mutex> lock(mutex_);
    return actives;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> values;
  std::vector<bool> actives;
};

// The camera source's side of a channel.
class TestChannel {
 public:
  explicit TestChannel(uint32_t slot, uint32_t version = channel::kChannelVersion) : slot_(slot) {
    memory_ = platform::SharedMemory::Create(channel::kChannelNames[slot], channel::kChannelBytes);
    EXPECT_NE(memory_, nullptr);
    Set(channel::kVersionOffset, version);
  }
  ~TestChannel() {
    // Released by hand because members are destroyed after this body, which would leave the
    // mapping open while its name is removed.
    memory_.reset();
    platform::RemoveSharedObject(channel::kChannelNames[slot_]);
  }
  uint8_t* view() const { return memory_->data(); }
  // Atomic access, as the engine's pump thread reads these fields concurrently.
  void Set(size_t offset, uint32_t v) const {
    // The offset must be a multiple of 4, as atomic_ref needs an aligned uint32_t.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view() + offset)).store(v);
  }
  uint32_t Get(size_t offset) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view() + offset)).load();
  }
  void SetByte(size_t offset, uint8_t v) const { std::atomic_ref<uint8_t>(view()[offset]).store(v); }
  uint8_t attached() const { return std::atomic_ref<uint8_t>(view()[channel::kAttachedByteOffset]).load(); }
  void Request(int32_t width, int32_t height, float rate, uint32_t format) const {
    // The float travels as its bit pattern, not as a converted integer: 15.0f is stored as
    // 0x41700000.
    uint32_t rate_bits;
    std::memcpy(&rate_bits, &rate, 4);
    Set(channel::kRequestedHeightOffset, static_cast<uint32_t>(height));
    Set(channel::kRequestedRateOffset, rate_bits);
    Set(channel::kRequestedFormatOffset, format);
    // Width goes last: the stores are sequentially consistent, so a reader that sees the new width
    // also sees the height, rate and format. A negative height keeps its two's complement bits, so
    // -48 becomes 0xFFFFFFD0.
    Set(channel::kRequestedWidthOffset, static_cast<uint32_t>(width));
  }
  uint8_t* buffer(int i) const {
    return view() + (i == 0 ? channel::kFrameBuffer0Offset : channel::kFrameBuffer1Offset);
  }

 private:
  uint32_t slot_;
  std::unique_ptr<platform::SharedMemory> memory_;
};

// Fresh namespace, device folder and settings folder per test.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::UsePrivateObjectNamespace("t");
    // A fatal failure here makes the test framework skip the test body, though TearDown still
    // runs.
    ASSERT_TRUE(root_.ok());
    std::filesystem::create_directories(root_.path() / "devices");
    std::filesystem::create_directories(root_.path() / "config");
    test_support::SetEnvironmentValue("ZELVO_DEVICE_DIR", (root_.path() / "devices").string().c_str());
    test_support::SetEnvironmentValue("XDG_CONFIG_HOME", (root_.path() / "config").string().c_str());
    // Drops a diagnostic left from before, so the body's first check sees its own.
    TakeDiagnostic();
  }
  void TearDown() override {
    for (int slot = 0; slot < 4; ++slot) {
      platform::RemoveSharedObject(channel::kChannelNames[slot]);  // a source may leave it
      platform::RemoveSharedObject(channel::kFrameEventNames[slot]);
      platform::RemoveSharedObject(channel::kFormatLockNames[slot]);
    }
  }

  static std::string TakeDiagnostic() { return test_support::TakeDiagnostic(); }

  test_support::TempFolder root_{"zelvo-output-test"};
  // As a fixture member it outlives an output declared inside the test body.
  RecordingListener listener_;
};

}  // namespace output_test
