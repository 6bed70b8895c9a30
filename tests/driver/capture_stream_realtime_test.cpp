// One stream on the real clock: the timer's periods must keep the stream's rate.

#include "tests/driver/driver_fixture.h"

namespace driver_test {
namespace {

class RealTimeStreamTest : public DriverTest {
 protected:
  RealTimeStreamTest() : DriverTest(false) {}
};

TEST_F(RealTimeStreamTest, RealTimeRunsAt48000FramesPerSecond) {
  ASSERT_EQ(OpenCapturePin(), STATUS_SUCCESS);
  ASSERT_EQ(pin_->AllocateBuffer(2, 7680), STATUS_SUCCESS);
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  ASSERT_EQ(pin_->RegisterNotificationEvent(&event), STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);

  // Frames are counted by packets, time by the end times the stream reports for them, so a
  // late wake-up on a loaded machine does not count against the stream.
  LONGLONG frequency;
  KeQueryPerformanceCounter(&frequency);
  ULONG first_packet = 0, last_packet = 0;
  ULONG64 first_qpc = 0, last_qpc = 0;
  bool have_first = false;
  const LONGLONG started = KeQueryPerformanceCounter(nullptr);
  while (KeQueryPerformanceCounter(nullptr) - started < 2 * frequency + frequency / 10) {
    LONGLONG timeout = -1'000'000;  // 100 ms
    if (KeWaitForSingleObject(&event, &timeout) != STATUS_SUCCESS) continue;
    ULONG packet, flags;
    ULONG64 qpc;
    BOOLEAN more;
    if (pin_->input()->GetReadPacket(&packet, &flags, &qpc, &more) != STATUS_SUCCESS) continue;
    if (!have_first) {
      first_packet = packet;
      first_qpc = qpc;
      have_first = true;
    }
    last_packet = packet;
    last_qpc = qpc;
  }
  ASSERT_TRUE(have_first);
  const double seconds = double(last_qpc - first_qpc) / double(frequency);
  ASSERT_GT(seconds, 1.9);
  const double frames = double(last_packet - first_packet) * 480.0;
  EXPECT_NEAR(frames / seconds, 48000.0, 480.0);

  // The position agrees with the monotonic clock as well.
  KSAUDIO_PRESENTATION_POSITION p{};
  ASSERT_EQ(pin_->output()->GetOutputStreamPresentationPosition(&p), STATUS_SUCCESS);
  const double running = double(LONGLONG(p.u64QPCPosition) - started) / double(frequency);
  EXPECT_NEAR(double(p.u64PositionInBlocks) / running, 48000.0, 480.0);
}

}  // namespace
}  // namespace driver_test
