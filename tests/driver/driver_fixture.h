/*
 * Loads the driver into a test kernel, starts one root device for each test, and afterwards takes
 * down stream, device and driver in that order. Requests go to the device attached to pdo_ through
 * one shared file object and come back as a Reply, while a capture stream is opened into pin_. A
 * test body can rely on a started device, because SetUp stops at the first failed step and the
 * body is then skipped. The free functions build and read the byte layouts that property requests
 * carry.
 */
#pragma once
// One started microphone device of the driver image linked into the test, on a manual clock
// (or the real one), torn down with a check that every pool tag of the driver went back to 0.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "driver/adapter.h"
#include "driver/capture_fifo.h"
#include "driver/control_dispatch.h"
#include "driver/driver_entry.h"
#include "driver/endpoint.h"
#include "kernel/portcls.h"
#include "kernel/timer.h"
#include "kernel/wdf.h"

namespace driver_test {

struct Reply {
  NTSTATUS status;
  ULONG information;
  std::vector<uint8_t> output;
};

inline const uint32_t kDriverTags[] = {kTagAdapter, kTagNodeValues, kTagTopology, kTagWave,
                                       kTagStream};

// Belongs after the unload, since a loaded driver still holds memory under these tags. The checks
// do not stop at a failure, so one run names each tag that leaked.
inline void ExpectNoDriverPoolLeft() {
  for (uint32_t tag : kDriverTags) {
    EXPECT_EQ(kernel::PoolTagUsage(tag).allocations, 0) << kernel::PoolTagText(tag);
  }
  EXPECT_EQ(kernel::LiveFrameworkObjects(), 0);
  EXPECT_EQ(kernel::LiveTimers(), 0);
}

class DriverTest : public ::testing::Test {
 protected:
  explicit DriverTest(bool manual_clock = true) {
    // Set in the constructor, so the manual clock is in place before SetUp loads the driver.
    if (manual_clock) clock_.emplace();
  }

  void SetUp() override {
    NTSTATUS status;
    driver_ = kernel::LoadDriver(DriverEntry, {}, &status);
    ASSERT_NE(driver_, nullptr) << std::hex << status;
    ASSERT_EQ(kernel::AddRootDevice(driver_, "ROOT\\ZelvoA0", &pdo_), STATUS_SUCCESS);
    ASSERT_EQ(kernel::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    MicFifoReset();
  }

  // Also runs after a failed SetUp, when pdo_ may still be null. Injected failures are cleared
  // here so that they cannot reach the next test.
  void TearDown() override {
    pin_.reset();
    if (pdo_) kernel::RemoveRootDevice(pdo_);
    kernel::UnloadDriver(driver_);
    kernel::ClearCallFailures();
    kernel::ClearPoolFailures();
    ExpectNoDriverPoolLeft();
  }

  DEVICE_OBJECT* fdo() const { return pdo_->attached; }
  // Reads the device extension as an array of pointers. The result is borrowed: no reference is
  // taken here.
  IMicAdapter* adapter() const {
    return static_cast<IMicAdapter**>(fdo()->DeviceExtension)[kAdapterExtensionSlot];
  }

  // A device-control request on a handle to the wave filter.
  Reply Control(ULONG code, const void* input, ULONG input_length, ULONG output_length) {
    Reply r{0, 0, std::vector<uint8_t>(output_length)};
    // A zero length passes null explicitly, because data() of an empty vector need not be null.
    r.status = kernel::SendDeviceControl(fdo(), &wave_file_, code, input, input_length,
                                         output_length ? r.output.data() : nullptr, output_length,
                                         &r.information);
    return r;
  }
  Reply Write(const std::vector<int16_t>& samples, ULONG output_length = 8) {
    return Control(IOCTL_MIC_WRITE, samples.data(), ULONG(samples.size() * 2), output_length);
  }
  // A kernel-streaming property request on the wave filter.
  Reply Property(const GUID& set, ULONG id, ULONG verb, const std::vector<uint8_t>& instance,
                 ULONG value_size, const void* value = nullptr) {
    // The input is the 24-byte KSPROPERTY with the instance right behind it, so an 8-byte
    // PinInstance gives 32 bytes.
    std::vector<uint8_t> input(sizeof(KSPROPERTY) + instance.size());
    KSPROPERTY p{set, id, verb};
    std::memcpy(input.data(), &p, sizeof(p));
    if (!instance.empty()) std::memcpy(input.data() + sizeof(p), instance.data(), instance.size());
    Reply r{0, 0, std::vector<uint8_t>(value_size)};
    // One buffer serves both directions: a set sends its value in it, a get is answered in it.
    // value must point to at least value_size bytes.
    if (value) std::memcpy(r.output.data(), value, value_size);
    r.status = kernel::SendDeviceControl(fdo(), &wave_file_, IOCTL_KS_PROPERTY, input.data(),
                                         ULONG(input.size()), value_size ? r.output.data() : nullptr,
                                         value_size, &r.information);
    return r;
  }

  NTSTATUS OpenCapturePin(const void* format = &kMicStreamFormat,
                          ULONG length = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
    return kernel::WaveRTPin::Open(fdo(), u"ZelvoWave", 1,
                                   static_cast<const KSDATAFORMAT*>(format), length, &pin_);
  }

  std::optional<kernel::ManualClock> clock_;
  DRIVER_OBJECT* driver_ = nullptr;
  DEVICE_OBJECT* pdo_ = nullptr;
  FILE_OBJECT wave_file_{u"ZelvoWave"};
  std::unique_ptr<kernel::WaveRTPin> pin_;
};

inline std::vector<uint8_t> PinInstance(ULONG pin) {
  std::vector<uint8_t> v(8, 0);
  std::memcpy(v.data(), &pin, 4);
  return v;
}

inline void Append(std::vector<uint8_t>* v, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  v->insert(v->end(), b, b + n);
}

// A KSMULTIPLE_ITEM with one processing-mode attribute.
inline std::vector<uint8_t> ModeList(const GUID& attribute_id, const GUID& mode,
                                     ULONG attribute_size = 40) {
  std::vector<uint8_t> v;
  // The header says 48 bytes and one item whatever attribute_size is, so a value other than 40
  // gives a list whose inner size is wrong while its real length stays 48.
  KSMULTIPLE_ITEM header{8 + 40, 1};
  Append(&v, &header, sizeof(header));
  KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE a{{attribute_size, 0, attribute_id}, mode};
  Append(&v, &a, sizeof(a));
  return v;
}

// Copies instead of casting, because p may point to an unaligned place in a byte buffer.
inline int32_t Int32At(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace driver_test
