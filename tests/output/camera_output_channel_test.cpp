// CameraOutput on a virtual camera channel created here the way a camera source creates it.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "platform/clock.h"
#include "tests/output/camera_output_fixture.h"

namespace output_test {
namespace {

// Adds nothing to OutputTest and only groups these tests. Each test sets up its channel before
// calling Open, because Open looks for an existing one. Where a TestChannel is used it is declared
// before the CameraOutput, so it is destroyed after it and the output can still detach.
class ChannelTest : public OutputTest {};

TEST_F(ChannelTest, OpenAttachesVersion6ClearsBuffersAndTakesRequest) {
  TestChannel ch(0);
  // The marks cover the first 64 bytes of buffer 0 and the last 64 of buffer 1, so a clear that
  // misses one buffer or stops short of the end leaves some 0xAB behind.
  std::memset(ch.buffer(0), 0xAB, 64);
  std::memset(ch.buffer(1) + channel::kFrameBufferBytes - 64, 0xAB, 64);
  ch.Set(channel::kFrameBuffer0Offset + channel::kReadyOffset, 1);
  ch.Request(1280, -720, 15.0f, kOutputRgb24);
  {
    CameraOutput out(0, &listener_);
    ASSERT_EQ(out.Open(), CameraOutput::kOk);
    EXPECT_TRUE(out.has_channel());
    EXPECT_FALSE(out.has_device());
    EXPECT_EQ(ch.attached(), 1);
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(ch.buffer(0)[i], 0);
      ASSERT_EQ(ch.buffer(1)[channel::kFrameBufferBytes - 64 + i], 0);
    }
    EXPECT_EQ(out.buffer(0).ready(), 0u);
    EXPECT_EQ(out.width(), 1280);
    // The negative height survives because the format is RGB24, where the sign carries the row
    // order; a YUY2 request would lose it.
    EXPECT_EQ(out.height(), -720);
    EXPECT_EQ(out.frame_rate(), 15.0f);
    EXPECT_EQ(out.format(), kOutputRgb24);
    out.Close();
    EXPECT_EQ(ch.attached(), 0);
    out.Close();  // twice is harmless
  }
  // Read again after the destructor has run: two calls of Close and the destructor together must
  // lower the attach count only once, from 1 to 0.
  EXPECT_EQ(ch.attached(), 0);
}

// The consumer has written no request, so Open must fall back on values of its own instead of
// taking an empty request as a format.
TEST_F(ChannelTest, NoRequestGivesDefaults) {
  TestChannel ch(1);
  CameraOutput out(1, &listener_);
  ASSERT_EQ(out.Open(), CameraOutput::kOk);
  EXPECT_EQ(out.width(), 640);
  EXPECT_EQ(out.height(), 360);
  EXPECT_EQ(out.frame_rate(), 30.0f);
  EXPECT_EQ(out.format(), kOutputYuy2);
}

TEST_F(ChannelTest, OtherVersionIsNotUsedAndFallsToTheMissingDevice) {
  TestChannel ch(0, 5);
  CameraOutput out(0, &listener_);
  EXPECT_EQ(out.Open(), CameraOutput::kDeviceOpenFailed);
  EXPECT_FALSE(out.has_channel());
  EXPECT_EQ(ch.attached(), 0);
  // No such device: ENOENT (2), or on Windows ERROR_PATH_NOT_FOUND (3) for the slot's empty path.
  EXPECT_THAT(TakeDiagnostic(), testing::AnyOf("we:s.C0E2D0:283", "we:s.C0E3D0:283"));
}

TEST_F(ChannelTest, ShortChannelIsNotMapped) {
  // The version written into this 4096-byte object is the right one, so only its size can make
  // Open refuse it. Mapping it as a full channel would put the frame buffers past its end.
  auto small = platform::SharedMemory::Create(channel::kChannelNames[2], 4096);
  ASSERT_NE(small, nullptr);
  *reinterpret_cast<uint32_t*>(small->data()) = channel::kChannelVersion;
  CameraOutput out(2, &listener_);
  EXPECT_EQ(out.Open(), CameraOutput::kDeviceOpenFailed);
  EXPECT_FALSE(out.has_channel());
  small.reset();
  // No TestChannel owns this object, so the test removes the name itself; otherwise a later test
  // on slot 2 could find the short channel.
  platform::RemoveSharedObject(channel::kChannelNames[2]);
}

TEST_F(ChannelTest, WriteFrameFillsTheOlderBuffer) {
  TestChannel ch(0);
  CameraOutput out(0, &listener_);
  ASSERT_EQ(out.Open(), CameraOutput::kOk);
  const uint8_t picture[6] = {1, 2, 3, 4, 5, 6};
  struct Case {
    float time0, time1;
    int expected;
  } cases[] = {{5.0f, 3.0f, 1}, {3.0f, 5.0f, 0}, {4.0f, 4.0f, 0}};
  // The lower time marks the older buffer: 5 / 3 selects buffer 1 and 3 / 5 selects buffer 0.
  // Equal times, 4 / 4, go to buffer 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.time0 << " / " << c.time1);
    for (int i = 0; i < 2; ++i) {
      out.buffer(i).set_time(i == 0 ? c.time0 : c.time1);
      out.buffer(i).set_ready(0);
      out.buffer(i).set_size(77);
      std::memset(out.buffer(i).pixels(), 0, sizeof picture);
    }
    const double before = MonotonicSeconds();
    out.WriteFrame(picture, sizeof picture);
    FrameBufferView written = out.buffer(c.expected), other = out.buffer(1 - c.expected);
    EXPECT_EQ(std::memcmp(written.pixels(), picture, sizeof picture), 0);
    EXPECT_EQ(written.ready(), 1u);
    // The stored time is a float while the clock gives a double, so rounding may put it just below
    // the value read before the call; 0.01 s allows for that.
    EXPECT_GE(written.time(), static_cast<float>(before) - 0.01f);
    EXPECT_EQ(written.size(), 77u);  // the size field is not WriteFrame's
    EXPECT_EQ(other.ready(), 0u);
    EXPECT_EQ(other.pixels()[0], 0);
  }
}

// After WriteFrame the consumer's request is applied when it differs, and then both buffers
// are cleared (YUY2 black for format 1).
TEST_F(ChannelTest, WriteFrameAppliesAChangedRequest) {
  TestChannel ch(0);
  ch.Request(640, 360, 30.0f, kOutputRgb24);
  CameraOutput out(0, &listener_);
  ASSERT_EQ(out.Open(), CameraOutput::kOk);
  const uint8_t picture[4] = {9, 9, 9, 9};

  struct Case {
    const char* what;
    float rate;
    int32_t w, h;
    uint32_t format;
    bool applied;
  } cases[] = {
      {"same", 30.0f, 640, 360, kOutputRgb24, false},
      {"rate within 0.5", 29.8f, 640, 360, kOutputRgb24, false},
      {"rate beyond 0.5", 29.4f, 640, 360, kOutputRgb24, true},
      {"size", 29.4f, 1920, 1080, kOutputRgb24, true},
      {"flipped rows", 29.4f, 1920, -1080, kOutputRgb24, true},
      {"format", 29.4f, 1920, 1080, kOutputYuy2, true},
  };
  // The cases build on each other. The rate is compared with the one in force, not with the last
  // request: 29.8 is ignored and leaves 30.0, so 29.4 is 0.6 away and is applied, though it is
  // only 0.4 from 29.8. The later cases keep 29.4 so that only size, row order or format differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ch.Request(c.w, c.h, c.rate, c.format);
    const float rate_before = out.frame_rate();
    out.WriteFrame(picture, sizeof picture);
    // WriteFrame marks the buffer it fills as ready, so finding neither ready afterwards means
    // that a clear followed the write.
    const bool cleared = out.buffer(0).ready() == 0 && out.buffer(1).ready() == 0;
    EXPECT_EQ(cleared, c.applied);
    EXPECT_EQ(out.frame_rate(), c.applied ? c.rate : rate_before);
    if (c.applied) {
      EXPECT_EQ(out.width(), c.w);
      EXPECT_EQ(out.height(), c.h);
      EXPECT_EQ(out.format(), c.format);
    }
  }
  // The last change was to YUY2: both buffers hold black over the whole 3840 x 2160 area.
  for (int i = 0; i < 2; ++i) {
    const uint8_t* p = out.buffer(i).pixels();
    // Checks the first and last four bytes, the latter at 16,588,796. The 1920 x 1080 picture now
    // set needs only 4,147,200 bytes, so a clear limited to the current size would fail here.
    for (size_t at : {size_t{0}, size_t{3840} * 2160 * 2 - 4}) {
      EXPECT_EQ(p[at], 0x00);
      EXPECT_EQ(p[at + 1], 0x80);
      EXPECT_EQ(p[at + 2], 0x00);
      EXPECT_EQ(p[at + 3], 0x80);
    }
  }
}

// The request fields are written by another process: nothing it writes may make the output
// lay a picture out past a FrameBuffer. Such requests are ignored and the format stays.
TEST_F(ChannelTest, IllFormedRequestsAreIgnored) {
  TestChannel ch(0);
  ch.Request(640, 360, 30.0f, kOutputYuy2);
  CameraOutput out(0, &listener_);
  ASSERT_EQ(out.Open(), CameraOutput::kOk);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    int32_t w, h;
    uint32_t format;
  } cases[] = {
      {"ARGB32 3840x2160 does not fit", 3840, 2160, kOutputArgb32},
      {"RGB24 above 4K", 3842, 2160, kOutputRgb24},
      {"huge", 0x7FFFFFFF, 0x7FFFFFFF, kOutputRgb24},
      {"negative width", -640, 360, kOutputRgb24},
      {"zero height", 640, 0, kOutputRgb24},
      {"odd YUY2 width", 641, 360, kOutputYuy2},
      {"odd I420 height", 640, 361, kOutputI420},
      {"lowest height", 640, std::numeric_limits<int32_t>::min(), kOutputRgb24},
      {"format 4", 640, 480, 4},
      {"format 0xFFFFFFFF", 640, 480, 0xFFFFFFFFu},
  };
  uint8_t picture[16] = {};
  auto consume = [&] {  // as the consumer does, so that only a Clear can empty both again
    out.buffer(0).set_ready(0);
    out.buffer(1).set_ready(0);
  };
  // Every case differs from the 640 x 360 YUY2 in force, so a request that slipped through would
  // show in the size, the format or the cleared buffers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ch.Request(c.w, c.h, 30.0f, c.format);
    consume();
    out.WriteFrame(picture, sizeof picture);
    // Both flags were 0 before the write, so a sum of 1 is the frame just written and 0 would mean
    // that a clear wiped it.
    EXPECT_EQ(out.buffer(0).ready() + out.buffer(1).ready(), 1u) << "buffers were cleared";
    EXPECT_EQ(out.width(), 640);
    EXPECT_EQ(out.height(), 360);
    EXPECT_EQ(out.format(), kOutputYuy2);
  }

  // Largest pictures that fit are accepted; a rate that is no number keeps the current rate;
  // the sign of a YUY2 height means nothing and is dropped.
  ch.Request(3840, 2160, nan, kOutputRgb24);
  out.WriteFrame(picture, sizeof picture);
  EXPECT_EQ(out.width(), 3840);
  EXPECT_EQ(out.frame_rate(), 30.0f);
  ch.Request(1280, -720, 30.0f, kOutputYuy2);
  out.WriteFrame(picture, sizeof picture);
  EXPECT_EQ(out.height(), 720);
  consume();
  // The channel still asks for -720 while the output holds 720. The heights must be compared after
  // the sign is dropped, or each frame would look like a change and be cleared straight after it
  // was written.
  out.WriteFrame(picture, sizeof picture);
  EXPECT_EQ(out.buffer(0).ready() + out.buffer(1).ready(), 1u) << "same request cleared again";

  // ApplyFormat itself refuses what does not fit.
  out.ApplyFormat(30.0f, 3840, 2160, kOutputArgb32);
  EXPECT_EQ(out.format(), kOutputYuy2);
  // A picture larger than the pixel area is not written.
  std::vector<uint8_t> too_big(channel::kPixelBytes + 1, 1);
  consume();
  out.WriteFrame(too_big.data(), static_cast<uint32_t>(too_big.size()));
  // The request has not changed since the last write, so no clear can explain the 0: the oversized
  // picture was turned away before either buffer was marked ready.
  EXPECT_EQ(out.buffer(0).ready() + out.buffer(1).ready(), 0u);
}

TEST_F(ChannelTest, FitsFrameBufferLimits) {
  struct Case {
    int64_t w, h;
    uint32_t format;
    bool fits;
  } cases[] = {
      {3840, 2160, kOutputRgb24, true},   {3840, -2160, kOutputRgb24, true},
      {3840, 2160, kOutputYuy2, true},    {3840, 2160, kOutputI420, true},
      {3840, 2160, kOutputArgb32, false}, {2494, 2494, kOutputArgb32, true},  // 6,220,036 pixels
      {6220808, 1, kOutputArgb32, true},  {6220809, 1, kOutputArgb32, false},
      {640, -360, kOutputYuy2, false},    {640, -360, kOutputI420, false},
      {2, 2, kOutputI420, true},          {1, 1, kOutputRgb24, true},
  };
  // ARGB32 takes 4 bytes a pixel: 6,220,808 pixels make 24,883,232 bytes and fit, one pixel more
  // does not. 3840 x 2160 needs 24,883,200 bytes as RGB24 but 33,177,600 as ARGB32. Negative YUY2
  // and I420 heights are refused here, so a request's sign has to be dropped before this check.
  for (const Case& c : cases) {
    EXPECT_EQ(CameraOutput::FitsFrameBuffer(c.w, c.h, c.format), c.fits)
        << c.w << "x" << c.h << " format " << c.format;
  }
}

TEST_F(ChannelTest, IsInUseReadsTheConsumerStateByRevision) {
  TestChannel ch(0);
  CameraOutput out(0, &listener_);
  ASSERT_EQ(out.Open(), CameraOutput::kOk);
  struct Case {
    uint32_t revision, active_flag;
    uint8_t state;
    bool in_use;
  } cases[] = {
      {0, 1, 0, true}, {1, 1, 0, true}, {0, 0, 2, false},
      {2, 1, 0, false}, {2, 0, 2, true}, {7, 0, 1, false},
  };
  // Below revision 2 the active flag decides and the state byte is ignored; from 2 on it is the
  // reverse, and only state 2 counts as in use. The pairs are set to contradict each other, as in
  // revision 0 with flag 0 and state 2, so reading the wrong field fails.
  for (const Case& c : cases) {
    ch.Set(channel::kRevisionOffset, c.revision);
    ch.Set(channel::kActiveFlagOffset, c.active_flag);
    ch.SetByte(channel::kStateByteOffset, c.state);
    EXPECT_EQ(out.IsInUse(), c.in_use) << "revision " << c.revision;
    EXPECT_EQ(out.channel_revision(), c.revision);
  }
  ch.Set(channel::kRevisionOffset, 0);
  ch.Set(channel::kActiveFlagOffset, 0);
}

TEST_F(ChannelTest, PumpForwardsReaderChangesOnlyWhileVideoIsActive) {
  TestChannel ch(0);
  CameraOutput out(0, &listener_);
  ASSERT_EQ(out.Open(), CameraOutput::kOk);  // consumer idle: the pump only polls
  ch.Set(channel::kReaderValueOffset, 42);
  ch.Set(channel::kReaderActiveOffset, 1);
  out.PumpOnce();
  EXPECT_TRUE(listener_.Values().empty());

  out.video_active = true;
  // The value and flag set while video was inactive are not lost: this first active pass reports
  // both. The second pass sees no change and must report nothing, and the third reports only the
  // flag, so 42 appears once.
  out.PumpOnce();
  out.PumpOnce();
  ch.Set(channel::kReaderActiveOffset, 0);
  out.PumpOnce();
  EXPECT_EQ(listener_.Values(), std::vector<uint32_t>{42});
  EXPECT_EQ(listener_.Actives(), (std::vector<bool>{true, false}));
}

TEST_F(ChannelTest, PumpThreadAppliesRequestsWhileTheConsumerStreams) {
  TestChannel ch(0);
  CameraOutput out(0, &listener_);
  ASSERT_EQ(out.Open(), CameraOutput::kOk);
  out.video_active = true;
  ch.Set(channel::kRevisionOffset, 2);
  ch.Request(800, 600, 30.0f, kOutputI420);
  ch.Set(channel::kReaderValueOffset, 5);
  // Written last on purpose: with revision 2 this byte is what turns the consumer active, so the
  // request and the reader value are already in place when the pump thread sees it.
  ch.SetByte(channel::kStateByteOffset, 2);
  const double deadline = MonotonicSeconds() + 10;
  // Neither PumpOnce nor WriteFrame is called here, so only the thread can bring these changes
  // about. After 10 s the loop gives up and the checks below report what is missing.
  while ((out.width() != 800 || listener_.Values().empty()) && MonotonicSeconds() < deadline) {
    platform::SleepMilliseconds(5);
  }
  EXPECT_EQ(out.width(), 800);
  EXPECT_EQ(out.format(), kOutputI420);
  EXPECT_EQ(listener_.Values(), std::vector<uint32_t>{5});
}

TEST_F(ChannelTest, AdvertisedFormatsAreWrittenAtMostTwo) {
  TestChannel ch(0);
  CameraOutput out(0, &listener_);
  ASSERT_EQ(out.Open(), CameraOutput::kOk);
  const CameraOutput::AdvertisedFormat formats[3] = {
      {1920, 1080, 29.97f}, {1080, 1920, 30.0f}, {640, 480, 15.0f}};
  // The list is shared with the consumer's process, so it is written only while the format lock is
  // held.
  ASSERT_TRUE(out.LockFormat(1000));
  out.WriteAdvertisedFormats(formats, 3);
  out.UnlockFormat();
  EXPECT_EQ(ch.Get(channel::kAdvertisedCountOffset), 2u);
  const size_t e = channel::kAdvertisedEntriesOffset;
  EXPECT_EQ(ch.Get(e), 1920u);
  EXPECT_EQ(ch.Get(e + 4), 1080u);
  // Each entry takes 16 bytes: width, height at +4 and the rate in thousandths at +8. 29.97f lies
  // slightly below 29.97, so the product has to be rounded; cutting off its fraction would give
  // 29969.
  EXPECT_EQ(ch.Get(e + 8), 29970u);
  EXPECT_EQ(ch.Get(e + 16), 1080u);
  EXPECT_EQ(ch.Get(e + 24), 30000u);
  EXPECT_EQ(ch.Get(e + 32), 0u) << "third entry must not be written";
}

}  // namespace
}  // namespace output_test
