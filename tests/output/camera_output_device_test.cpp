// CameraOutput on the camera device, played by the camera device double over a real socket.
#include <algorithm>
#include <cstdlib>

#include "engine/output/placeholder_frame.h"
#include "platform/clock.h"
#include "tests/output/camera_output_fixture.h"
#include "tools/camera_device_double/camera_device_double.h"

namespace output_test {
namespace {

class DeviceTest : public OutputTest {
 protected:
  std::unique_ptr<CameraDeviceDouble> StartDevice(CameraDeviceConfig config) {
    auto device = CameraDeviceDouble::Start(config);
    EXPECT_NE(device, nullptr);
    return device;
  }
  // Device discovery runs when slot 0 opens; later slots use the table it filled.
  void DiscoverDevices() {
    CameraOutput slot0(0, nullptr);
    slot0.Open();
    TakeDiagnostic();
  }
};

TEST_F(DeviceTest, OpenResultFollowsTheDeviceVersion) {
  struct Case {
    const char* what;
    uint32_t version;
    bool fail_status;
    int result;
    const char* diagnostic;
  } cases[] = {
      {"current", 100, false, CameraOutput::kOk, ""},
      {"legacy", 2, false, CameraOutput::kOk, ""},
      {"status fails", 100, true, CameraOutput::kDeviceStatusFailed, "we:s:295"},
      {"version below 2", 1, false, CameraOutput::kDeviceVersionTooOld, "we:s:301"},
      {"unknown version", 7, false, CameraOutput::kDeviceVersionUnsupported, "we:s:315"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraDeviceConfig config;
    config.version = c.version;
    config.fail_status = c.fail_status;
    config.width = 1280;
    config.height = 720;
    config.format_flag = 0;
    config.interval = 666666;  // 15 fps
    auto device = StartDevice(config);
    {
      CameraOutput out(0, &listener_);
      EXPECT_EQ(out.Open(), c.result);
      EXPECT_EQ(TakeDiagnostic(), c.diagnostic);
      EXPECT_FALSE(out.has_channel());
      EXPECT_EQ(out.has_device(), c.result != CameraOutput::kDeviceStatusFailed);
      if (c.result == CameraOutput::kOk) {
        EXPECT_EQ(out.width(), 1280);
        EXPECT_EQ(out.height(), 720);
        EXPECT_EQ(out.format(), kOutputRgb24);
        EXPECT_NEAR(out.frame_rate(), 15.0f, 0.01f);
      }
    }
    auto counts = device->counts();
    EXPECT_EQ(counts.opens, 1);
    EXPECT_EQ(counts.closes, c.result == CameraOutput::kDeviceStatusFailed ? 0 : 1);
  }
}

TEST_F(DeviceTest, NoDeviceIsMinus3) {
  CameraOutput out(0, &listener_);
  EXPECT_EQ(out.Open(), CameraOutput::kDeviceOpenFailed);
  EXPECT_EQ(TakeDiagnostic(), "we:s.C0E2D0:283");
  EXPECT_FALSE(out.IsInUse());
}

TEST_F(DeviceTest, IsInUseAsksTheDevice) {
  struct Case {
    uint32_t version, active;
    bool in_use;
  } cases[] = {{100, 1, true}, {100, 0, false}, {2, 0, true}};
  for (const Case& c : cases) {
    CameraDeviceConfig config;
    config.version = c.version;
    config.active = c.active;
    auto device = StartDevice(config);
    CameraOutput out(0, &listener_);
    ASSERT_EQ(out.Open(), CameraOutput::kOk);
    EXPECT_EQ(out.IsInUse(), c.in_use) << "version " << c.version << " active " << c.active;
  }
}

// A staging-buffer picture reaches the device through the pump; the reply's reader fields
// reach the listener and its format is applied.
TEST_F(DeviceTest, PictureRoundTripThroughThePump) {
  CameraDeviceConfig config;
  config.width = 320;
  config.height = 240;
  config.format_flag = 1;
  config.reader_value = 7;
  config.reader_active = 1;
  auto device = StartDevice(config);
  CameraOutput out(0, &listener_);
  out.video_active = true;  // no placeholder pictures in between
  ASSERT_EQ(out.Open(), CameraOutput::kOk);
  ASSERT_EQ(out.width(), 320);

  // What the present step does for the camera device.
  std::vector<uint8_t> picture(320 * 240 * 2);
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(out.LockFormat(1000));
  FrameBufferView b = out.buffer(1);
  EXPECT_EQ(b.base, out.staging_buffer(1).base);
  std::memcpy(b.pixels(), picture.data(), picture.size());
  b.set_size(static_cast<uint32_t>(picture.size()));
  b.set_time(1.0f);
  b.set_ready(1);
  out.UnlockFormat();
  out.SignalFrameEvent();

  ASSERT_TRUE(device->WaitForPictures(1, 10000));
  EXPECT_EQ(device->last_picture(), picture);
  EXPECT_EQ(device->last_picture_code(), 0x222010u);
  const double deadline = MonotonicSeconds() + 10;
  while ((b.ready() != 0 || listener_.Actives().empty()) && MonotonicSeconds() < deadline) {
    platform::SleepMilliseconds(5);
  }
  EXPECT_EQ(b.ready(), 0u);
  EXPECT_EQ(listener_.Values(), std::vector<uint32_t>{7});
  EXPECT_EQ(listener_.Actives(), std::vector<bool>{true});
}

TEST_F(DeviceTest, PictureCodeByProtocolAndSlot) {
  struct Case {
    uint32_t version, code;
  } cases[] = {{100, 0x22201C}, {2, 0x222010}};
  for (const Case& c : cases) {
    CameraDeviceConfig config;
    config.slot = 3;
    config.version = c.version;
    auto device = StartDevice(config);
    DiscoverDevices();
    CameraOutput out(3, &listener_);
    out.video_active = true;  // a legacy device is always in use: keep the placeholder out
    ASSERT_EQ(out.Open(), CameraOutput::kOk);
    const uint8_t picture[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    out.WriteFrame(picture, sizeof picture);
    ASSERT_EQ(device->counts().pictures, 1);
    EXPECT_EQ(device->last_picture_code(), c.code) << "version " << c.version;
  }
}

// The picture reply changes the output format; one that would not fit, or that is not
// marked valid, changes nothing and does not clear the buffers.
TEST_F(DeviceTest, PictureReplyFormatIsAppliedWhenUsable) {
  struct Case {
    const char* what;
    uint32_t version, width, height, format_flag, valid;
    int32_t expect_w, expect_h;
    uint32_t expect_format;
    bool cleared;
  } cases[] = {
      {"same", 100, 640, 360, 1, 1, 640, 360, kOutputYuy2, false},
      {"new size and RGB24", 100, 1920, 1080, 0, 1, 1920, 1080, kOutputRgb24, true},
      {"legacy RGB24 is bottom-up", 2, 1920, 1080, 0, 1, 1920, -1080, kOutputRgb24, true},
      {"not valid", 100, 1920, 1080, 0, 0, 640, 360, kOutputYuy2, false},
      {"zero size", 100, 0, 0, 0, 1, 640, 360, kOutputYuy2, false},
      {"too large", 100, 8000, 8000, 1, 1, 640, 360, kOutputYuy2, false},
      {"odd YUY2 width", 100, 641, 360, 1, 1, 640, 360, kOutputYuy2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraDeviceConfig config;
    config.version = c.version;
    auto device = StartDevice(config);
    CameraOutput out(0, &listener_);
    out.video_active = true;  // a legacy device is always in use: keep the placeholder out
    ASSERT_EQ(out.Open(), CameraOutput::kOk);
    ASSERT_EQ(out.width(), 640);
    config.width = c.width;
    config.height = c.height;
    config.format_flag = c.format_flag;
    config.valid = c.valid;
    device->Update(config);
    out.buffer(0).set_size(4242);  // stands for a picture in the other buffer; Clear zeroes it
    const uint8_t picture[4] = {};
    out.WriteFrame(picture, sizeof picture);
    EXPECT_EQ(out.width(), c.expect_w);
    EXPECT_EQ(out.height(), c.expect_h);
    EXPECT_EQ(out.format(), c.expect_format);
    EXPECT_EQ(out.buffer(0).size() == 0, c.cleared);
  }
}

// The connection to the camera device breaks (the device restarts, or one reply comes after
// the time-out): the pump connects again by itself, and pictures flow once more without the
// output being reopened.
TEST_F(DeviceTest, PumpReconnectsABrokenDevice) {
  struct Case {
    const char* what;
    bool restart;
  } cases[] = {{"device restarted", true}, {"one reply timed out", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraDeviceConfig config;  // in use: the pump sends placeholders all the time
    auto device = StartDevice(config);
    CameraOutput out(0, &listener_);
    ASSERT_EQ(out.Open(), CameraOutput::kOk);
    ASSERT_TRUE(device->WaitForPictures(1, 10000));
    if (c.restart) {
      device.reset();
      device = StartDevice(config);
      ASSERT_NE(device, nullptr);
    } else {
      config.stall_once_ms = platform::DeviceHandle::kReplyTimeoutMs + 500;
      device->Update(config);
      const int before = device->counts().pictures + device->counts().status_requests;
      // The stalled request is answered, too late, on the old connection.
      const double deadline = MonotonicSeconds() + 20;
      while (device->counts().pictures + device->counts().status_requests == before &&
             MonotonicSeconds() < deadline) {
        platform::SleepMilliseconds(20);
      }
    }
    const int pictures = device->counts().pictures;
    ASSERT_TRUE(device->WaitForPictures(pictures + 3, 15000)) << "no pictures after the break";
    // Open's request, then the reopen's (a restarted device counts afresh).
    EXPECT_EQ(device->counts().opens, c.restart ? 1 : 2);
    EXPECT_TRUE(out.has_device());
  }
}

// A decoded picture the present step left ready in a staging buffer (after the phone stopped,
// or just before video starts) reaches the device whole: the placeholder and the blank frame,
// drawn meanwhile on the pump, never write into a staging buffer.
TEST_F(DeviceTest, PlaceholderAndBlankLeaveReadyStagingPicturesAlone) {
  struct Case {
    const char* what;
    uint32_t format_flag;
    bool blank;
  } cases[] = {
      {"placeholder, YUY2", 1, false},
      {"placeholder, RGB24", 0, false},
      {"blank, YUY2", 1, true},
      {"blank, RGB24", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CameraDeviceConfig config;
    config.format_flag = c.format_flag;
    config.active = 0;  // nobody streams: the pump stays idle and the test draws by itself
    auto device = StartDevice(config);
    CameraOutput out(0, &listener_);
    ASSERT_EQ(out.Open(), CameraOutput::kOk);
    const uint32_t bytes = static_cast<uint32_t>(out.width()) * std::abs(out.height()) * 2;
    for (int i = 0; i < 2; ++i) {
      FrameBufferView b = out.staging_buffer(i);
      std::memset(b.pixels(), 0x11 * (i + 1), bytes);
      b.set_size(bytes);
      b.set_time(1.0f + i);
      b.set_ready(1);
    }
    if (c.blank) {
      WriteBlankFrame(out);
    } else {
      DrawPlaceholderPicture(out);
    }
    EXPECT_EQ(device->counts().pictures, 1);
    for (int i = 0; i < 2; ++i) {
      FrameBufferView b = out.staging_buffer(i);
      EXPECT_EQ(b.ready(), 1u) << "buffer " << i;
      EXPECT_EQ(b.size(), bytes) << "buffer " << i;
      const uint8_t fill = static_cast<uint8_t>(0x11 * (i + 1));
      EXPECT_EQ(std::count(b.pixels(), b.pixels() + bytes, fill), static_cast<long>(bytes))
          << "buffer " << i;
    }
  }
}

}  // namespace
}  // namespace output_test
