// The capture stream on the manual clock: periods, transfer from the FIFO, positions, packets.

#include <thread>

#include "tests/driver/driver_fixture.h"

namespace driver_test {
namespace {

// Drives one capture stream with a clock that moves only when a test advances it, so period ends,
// byte offsets and packet numbers can be checked exactly. Samples written through the control path
// wait in the FIFO as 8-byte stereo frames and are moved into the pin's buffer when a period ends
// or, without notifications, when the position is queried. At 48 frames per millisecond that is
// 384 bytes per millisecond, so a 10 ms packet holds 3,840 bytes and the usual 7,680-byte buffer
// wraps after 20 ms. Tests allocate the buffer and register the event before they set the stream
// running.
class CaptureStreamTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(OpenCapturePin(), STATUS_SUCCESS);
  }
  // A notification buffer of 7,680 bytes in two periods, with an event, running.
  void RunWithNotifications() {
    ASSERT_EQ(pin_->AllocateBuffer(2, 7680), STATUS_SUCCESS);
    KeInitializeEvent(&event_, SynchronizationEvent, FALSE);
    ASSERT_EQ(pin_->RegisterNotificationEvent(&event_), STATUS_SUCCESS);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  }
  // Polls with a zero timeout. The event is a synchronization event, so a successful wait also
  // resets it and each signal is seen once.
  bool Signalled() {
    LONGLONG none = 0;
    return KeWaitForSingleObject(&event_, &none) == STATUS_SUCCESS;
  }
  ULONG PacketCount() {
    ULONG n = 0;
    EXPECT_EQ(pin_->output()->GetPacketCount(&n), STATUS_SUCCESS);
    return n;
  }
  // Returns a byte offset within the buffer, which wraps at its end, not a running total. Both
  // offsets must agree.
  ULONG Position() {
    KSAUDIO_POSITION p{};
    EXPECT_EQ(pin_->stream()->GetPosition(&p), STATUS_SUCCESS);
    EXPECT_EQ(p.PlayOffset, p.WriteOffset);
    return static_cast<ULONG>(p.PlayOffset);
  }
  int32_t FrameAt(ULONG offset) { return Int32At(pin_->buffer() + offset); }

  // Initialised by RunWithNotifications, so Signalled may be used only after it.
  KEVENT event_;
};

TEST_F(CaptureStreamTest, EachTenMillisecondPeriodSignalsAndMovesAPacketFromTheFifo) {
  Write(std::vector<int16_t>(128, 7));  // 1,024 bytes of audio, then the FIFO runs dry
  RunWithNotifications();
  // The clock has not moved since the start, so the pattern goes in before any transfer. Bytes
  // that still hold 0x55 later were not touched by the stream.
  std::memset(const_cast<uint8_t*>(pin_->buffer()), 0x55, 7680);
  clock_->AdvanceMs(9);
  EXPECT_FALSE(Signalled());
  EXPECT_EQ(MicFifoFillLevel(), 1024u);  // nothing moves before the period ends
  clock_->AdvanceMs(1);
  EXPECT_TRUE(Signalled());
  EXPECT_EQ(PacketCount(), 1u);
  EXPECT_EQ(MicFifoFillLevel(), 0u);
  // A sample sits in the upper half of each 32-bit channel, so 7 reads as 7 * 65536. Steps of 4
  // cover both channels.
  for (ULONG i = 0; i < 1024; i += 4) ASSERT_EQ(FrameAt(i), 7 * 65536) << i;
  // The 2,816 bytes the FIFO could not supply must be overwritten with silence, not left at 0x55.
  for (ULONG i = 1024; i < 3840; ++i) ASSERT_EQ(pin_->buffer()[i], 0) << i;
  EXPECT_EQ(pin_->buffer()[3840], 0x55);  // the next packet is not yet written

  clock_->AdvanceMs(10);
  EXPECT_TRUE(Signalled());
  EXPECT_EQ(PacketCount(), 2u);
  for (ULONG i = 3840; i < 7680; ++i) ASSERT_EQ(pin_->buffer()[i], 0) << i;
  EXPECT_EQ(Position(), 0u);  // two packets: wrapped to the start
}

// A period can be read once: a second read before the next period ends answers that the device is
// not ready.
TEST_F(CaptureStreamTest, ReadPacketGivesEachPeriodOnceWithItsEndTime) {
  RunWithNotifications();
  const LONGLONG started = clock_->Now();
  // Values no packet would give here, so the checks for 0 show that the call filled them in.
  ULONG packet = 99, flags = 99;
  ULONG64 qpc = 0;
  BOOLEAN more = TRUE;
  EXPECT_EQ(pin_->input()->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
  // Reading 3 ms late shows that the reported time is the end of the period and not the time of
  // the call. The clock counts 100 ns units, so 10 ms is 100,000.
  clock_->AdvanceMs(13);
  ASSERT_EQ(pin_->input()->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_SUCCESS);
  EXPECT_EQ(packet, 0u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(more, FALSE);
  EXPECT_EQ(static_cast<LONGLONG>(qpc), started + 100'000);  // the end of the first 10 ms
  EXPECT_EQ(pin_->input()->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
  // 13 + 7 = 20 ms, exactly the end of the second period.
  clock_->AdvanceMs(7);
  ASSERT_EQ(pin_->input()->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_SUCCESS);
  EXPECT_EQ(packet, 1u);
  EXPECT_EQ(static_cast<LONGLONG>(qpc), started + 200'000);

  KSAUDIO_PRESENTATION_POSITION presentation{};
  ASSERT_EQ(pin_->output()->GetOutputStreamPresentationPosition(&presentation), STATUS_SUCCESS);
  EXPECT_EQ(presentation.u64PositionInBlocks, 960u);  // 20 ms of frames
  EXPECT_EQ(static_cast<LONGLONG>(presentation.u64QPCPosition), clock_->Now());
}

TEST_F(CaptureStreamTest, PauseKeepsThePositionAndTheUnfinishedPartOfThePeriod) {
  RunWithNotifications();
  clock_->AdvanceMs(14);  // one period and 4 ms of the next
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  const ULONG paused_at = Position();
  // 14 ms at 384 bytes per millisecond is 5,376, still inside the 7,680-byte buffer.
  EXPECT_EQ(paused_at, 14u * 384);
  clock_->AdvanceSeconds(5);
  EXPECT_EQ(Position(), paused_at);
  EXPECT_EQ(PacketCount(), 1u);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // With the 4 ms run before the pause this makes 9 ms, one short of a period, so the count must
  // not change yet.
  clock_->AdvanceMs(5);
  EXPECT_EQ(PacketCount(), 1u);
  clock_->AdvanceMs(1);  // 4 + 6 ms of running: the interrupted period ends
  EXPECT_EQ(PacketCount(), 2u);
  KSAUDIO_PRESENTATION_POSITION p{};
  ASSERT_EQ(pin_->output()->GetOutputStreamPresentationPosition(&p), STATUS_SUCCESS);
  EXPECT_EQ(p.u64PositionInBlocks, 960u);  // 20 ms of running, none of the pause
}

TEST_F(CaptureStreamTest, StopResetsPositionsAndPacketsButNotTheFifo) {
  RunWithNotifications();
  // After 25 ms there are two packets and an offset of 1,920, so the zeros below come from the
  // stop and not from wrapping.
  clock_->AdvanceMs(25);
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  Write(std::vector<int16_t>(10, 1));
  EXPECT_EQ(Position(), 0u);
  EXPECT_EQ(PacketCount(), 0u);
  ULONG packet, flags;
  ULONG64 qpc;
  BOOLEAN more;
  EXPECT_EQ(pin_->input()->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_DEVICE_NOT_READY);
  // Ten frames of 8 bytes, written while stopped, stay in the FIFO for the next run.
  EXPECT_EQ(MicFifoFillLevel(), 80u);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  clock_->AdvanceMs(10);
  EXPECT_EQ(FrameAt(0), 65536);  // waiting frames come first
}

TEST_F(CaptureStreamTest, WithoutNotificationsThePositionMovesOnQueriesAndWraps) {
  ASSERT_EQ(pin_->AllocateBuffer(0, 7680), STATUS_SUCCESS);
  EXPECT_EQ(kernel::LiveTimers(), 1);  // allocated with the stream, never set
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<int16_t> ramp(1200);
  // Values start at 1 so that no frame of the ramp can be mistaken for silence.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i + 1);
  Write(ramp);  // 9,600 bytes
  clock_->AdvanceMs(15);
  // Has to be checked before Position, because the query itself moves the due 5,760 bytes out of
  // the FIFO.
  EXPECT_EQ(MicFifoFillLevel(), 9600u);  // no timer drains it
  EXPECT_EQ(Position(), 5760u);
  clock_->AdvanceMs(10);
  // 25 ms is 9,600 bytes, and 9,600 - 7,680 = 1,920. This query moves the remaining 480 frames,
  // split across the end of the buffer.
  EXPECT_EQ(Position(), 1920u);
  EXPECT_EQ(MicFifoFillLevel(), 0u);
  // Frames 720..959 at the end of the buffer, 960..1199 at its start.
  EXPECT_EQ(FrameAt(5760), 721 * 65536);
  // Offset 7,672 is the last frame of the buffer, frame 959, which carries the value 960.
  EXPECT_EQ(FrameAt(7672), 960 * 65536);
  EXPECT_EQ(FrameAt(0), 961 * 65536);
  EXPECT_EQ(FrameAt(1912), 1200 * 65536);

  ULONG n;
  KSAUDIO_PRESENTATION_POSITION pp;
  ULONG packet, flags;
  ULONG64 qpc;
  BOOLEAN more;
  // Packet calls have no meaning without notification periods and are refused, even while the
  // stream runs.
  EXPECT_EQ(pin_->output()->GetPacketCount(&n), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(pin_->output()->GetOutputStreamPresentationPosition(&pp), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(pin_->output()->SetWritePacket(0, 0, 0), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(pin_->input()->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_NOT_SUPPORTED);
}

TEST_F(CaptureStreamTest, AResetWhileRunningGivesSilenceUntilNewSamples) {
  RunWithNotifications();
  Write(std::vector<int16_t>(960, 3));
  // Discards the 960 waiting frames, enough for two periods, before any of them is transferred.
  Control(IOCTL_MIC_RESET, nullptr, 0, 0);
  clock_->AdvanceMs(10);
  for (ULONG i = 0; i < 3840; ++i) ASSERT_EQ(pin_->buffer()[i], 0);
  Write(std::vector<int16_t>(480, 4));
  clock_->AdvanceMs(10);
  // The 480 new frames fill the second packet, which starts at 3,840.
  EXPECT_EQ(FrameAt(3840), 4 * 65536);
}

// With notifications a size that is not whole frames is refused. Without them it is rounded down,
// so 7,685 becomes 960 frames or 7,680 bytes, and a size below one 8-byte frame fails.
TEST_F(CaptureStreamTest, BufferAllocationRules) {
  struct Case {
    ULONG notifications, size;
    NTSTATUS status;
    ULONG actual;
  } cases[] = {
      {2, 7681, STATUS_INVALID_PARAMETER, 0}, {0, 7, STATUS_UNSUCCESSFUL, 0},
      {0, 0, STATUS_UNSUCCESSFUL, 0},         {0, 7685, STATUS_SUCCESS, 7680},
      {2, 7680, STATUS_SUCCESS, 7680},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pin_->AllocateBuffer(c.notifications, c.size), c.status) << c.size;
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(pin_->buffer_size(), c.actual);
    }
  }
  kernel::InjectCallFailure("AllocatePagesForMdl", STATUS_INSUFFICIENT_RESOURCES);
  // The allocator's own status is not passed on; the caller sees the general failure.
  EXPECT_EQ(pin_->AllocateBuffer(2, 7680), STATUS_UNSUCCESSFUL);
}

TEST_F(CaptureStreamTest, FixedAnswersAndPacketBookkeeping) {
  // One notification per buffer is accepted here, but reading packets then fails as an invalid
  // state. The flags are cleared even so.
  ASSERT_EQ(pin_->AllocateBuffer(1, 3840), STATUS_SUCCESS);
  ULONG packet, flags = 7;
  ULONG64 qpc;
  BOOLEAN more;
  EXPECT_EQ(pin_->input()->GetReadPacket(&packet, &flags, &qpc, &more), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(flags, 0u);
  // The packet checks below need two periods, so the buffer is allocated again.
  ASSERT_EQ(pin_->AllocateBuffer(2, 7680), STATUS_SUCCESS);

  IMiniportWaveRTStream* s = pin_->stream();
  KSRTAUDIO_HWREGISTER reg{};
  EXPECT_EQ(s->SetFormat(&kMicStreamFormat.DataFormat), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(s->GetPositionRegister(&reg), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(s->GetClockRegister(&reg), STATUS_NOT_IMPLEMENTED);
  kernel::ComPtr<IDrmAudioStream> drm;
  ASSERT_EQ(s->QueryInterface(IID_IDrmAudioStream, drm.out()), STATUS_SUCCESS);
  EXPECT_EQ(drm->SetContentId(1, nullptr), STATUS_UNSUCCESSFUL);
  kernel::ComPtr<IUnknown> none;
  EXPECT_EQ(s->QueryInterface(IID_IMiniportWaveRT, none.out()), STATUS_INVALID_PARAMETER);

  IMiniportWaveRTOutputStream* out = pin_->output();
  EXPECT_EQ(out->SetWritePacket(0, KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out->SetWritePacket(0, 0, 0), STATUS_SUCCESS);  // stopped: expects the counter
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  // Two periods pass, so the packet count is 2 and a running stream expects 3: packet 2 is late
  // and 4 is too far ahead.
  clock_->AdvanceMs(20);
  EXPECT_EQ(out->SetWritePacket(2, 0, 0), STATUS_DATA_LATE_ERROR);
  EXPECT_EQ(out->SetWritePacket(4, 0, 0), STATUS_DATA_OVERRUN);
  EXPECT_EQ(out->SetWritePacket(3, 0, 0), STATUS_SUCCESS);

  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, FALSE);
  EXPECT_EQ(pin_->RegisterNotificationEvent(&a), STATUS_SUCCESS);
  // An event can be registered only once; the repeat is refused and not counted twice.
  EXPECT_EQ(pin_->RegisterNotificationEvent(&a), STATUS_UNSUCCESSFUL);
  kernel::ComPtr<IMiniportWaveRTStreamNotification> n;
  ASSERT_EQ(s->QueryInterface(IID_IMiniportWaveRTStreamNotification, n.out()), STATUS_SUCCESS);
  EXPECT_EQ(n->UnregisterNotificationEvent(&b), STATUS_NOT_FOUND);
  // Registering an event allocates from the stream's pool tag, so a failed allocation has to come
  // back as an error.
  kernel::InjectPoolFailure(kTagStream);
  EXPECT_EQ(n->RegisterNotificationEvent(&b), STATUS_INSUFFICIENT_RESOURCES);
}

// 200 ms gives 20 packets and ten full turns of the buffer, hence position 0, whatever the writer
// puts into the FIFO meanwhile.
TEST_F(CaptureStreamTest, WritersOnOtherThreadsDoNotDisturbTheTick) {
  RunWithNotifications();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      Write(std::vector<int16_t>(48, 2));
      Control(IOCTL_MIC_QUERY, nullptr, 0, 4);
    }
  });
  for (int i = 0; i < 200; ++i) clock_->AdvanceMs(1);
  stop = true;
  // Joined before the final checks so that no write or query still runs alongside them.
  writer.join();
  EXPECT_EQ(PacketCount(), 20u);
  EXPECT_EQ(Position(), 0u);
}

}  // namespace
}  // namespace driver_test
