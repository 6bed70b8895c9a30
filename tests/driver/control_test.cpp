// The private requests and the capture FIFO, through the driver's device-control dispatch.

#include "tests/driver/driver_fixture.h"

namespace driver_test {
namespace {

using ControlTest = DriverTest;

TEST_F(ControlTest, RequestsWithoutDataAnswerAsTheTableSays) {
  struct Case {
    ULONG code;
    ULONG input, output;
    NTSTATUS status;
    ULONG information;
  } cases[] = {
      {IOCTL_MIC_OPEN, 8, 0, STATUS_SUCCESS, 0},
      {IOCTL_MIC_CLOSE, 0, 0, STATUS_SUCCESS, 0},
      {IOCTL_MIC_RESET, 0, 0, STATUS_SUCCESS, 0},
      {IOCTL_MIC_QUERY, 4, 4, STATUS_SUCCESS, 4},
      {IOCTL_MIC_QUERY, 4, 3, STATUS_BUFFER_TOO_SMALL, 0},
      {IOCTL_MIC_QUERY, 0, 0, STATUS_BUFFER_TOO_SMALL, 0},  // no system buffer at all
      {IOCTL_MIC_WRITE, 4, 7, STATUS_BUFFER_TOO_SMALL, 0},
      {IOCTL_MIC_WRITE, 0, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {0x222014, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},  // the port class's answer
  };
  const uint8_t input[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  for (const Case& c : cases) {
    Reply r = Control(c.code, input, c.input, c.output);
    EXPECT_EQ(r.status, c.status) << std::hex << c.code << " out " << c.output;
    EXPECT_EQ(r.information, c.information) << std::hex << c.code;
    if (c.code == IOCTL_MIC_QUERY && r.information == 4) {
      EXPECT_EQ(Int32At(r.output.data()), 1);
    }
  }
  EXPECT_EQ(MicFifoFillLevel(), 0u);  // the short write left the FIFO alone
}

TEST_F(ControlTest, WriteMakesStereoFramesWithTheSampleInTheUpperHalf) {
  Reply r = Write({-32768, 1, -1, 32767});
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 8u);
  EXPECT_EQ(Int32At(r.output.data()), 8);       // bytes taken
  EXPECT_EQ(Int32At(r.output.data() + 4), 32);  // fill level
  uint8_t frames[32];
  MicFifoDrain(frames, sizeof(frames));
  const int32_t expected[] = {INT32_MIN, 65536, -65536, 32767 * 65536};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Int32At(frames + 8 * i), expected[i]);
    EXPECT_EQ(Int32At(frames + 8 * i + 4), expected[i]);
  }
}

TEST_F(ControlTest, WriteTakesWhatFitsAndReportsTheFillLevel) {
  // An odd trailing byte is ignored; an empty write reports the level.
  const int16_t three[3] = {5, 6, 7};
  Reply odd = Control(IOCTL_MIC_WRITE, three, 5, 8);
  EXPECT_EQ(Int32At(odd.output.data()), 4);
  EXPECT_EQ(Int32At(odd.output.data() + 4), 16);
  Reply empty = Control(IOCTL_MIC_WRITE, nullptr, 0, 8);
  EXPECT_EQ(empty.status, STATUS_SUCCESS);
  EXPECT_EQ(Int32At(empty.output.data()), 0);
  EXPECT_EQ(Int32At(empty.output.data() + 4), 16);

  MicFifoReset();
  Write(std::vector<int16_t>(5999, 9));  // 47,992 bytes
  ASSERT_EQ(MicFifoFillLevel(), 47992u);
  Reply last = Write(std::vector<int16_t>(10, 3));
  EXPECT_EQ(last.status, STATUS_SUCCESS);
  EXPECT_EQ(Int32At(last.output.data()), 2);
  EXPECT_EQ(Int32At(last.output.data() + 4), 48000);
  Reply full = Write(std::vector<int16_t>(10, 3));
  EXPECT_EQ(full.status, STATUS_SUCCESS);
  EXPECT_EQ(Int32At(full.output.data()), 0);
  EXPECT_EQ(Int32At(full.output.data() + 4), 48000);
}

TEST_F(ControlTest, DrainCopiesTheFrontPadsWithSilenceAndKeepsTheRest) {
  Write(std::vector<int16_t>(12, 1));  // 96 bytes
  std::vector<uint8_t> out(384, 0xAA);
  MicFifoDrain(out.data(), 384);
  for (int i = 0; i < 96; i += 4) EXPECT_EQ(Int32At(&out[i]), 65536);
  for (int i = 96; i < 384; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(MicFifoFillLevel(), 0u);

  std::vector<int16_t> ramp = {1, 2, 3, 4};
  Write(ramp);
  uint8_t two[16];
  MicFifoDrain(two, 16);
  EXPECT_EQ(Int32At(two), 65536);
  MicFifoDrain(two, 16);  // the remainder moved to the front
  EXPECT_EQ(Int32At(two), 3 * 65536);
  EXPECT_EQ(Int32At(two + 8), 4 * 65536);
}

TEST_F(ControlTest, KernelStreamingRequestsOnTheSameHandleReachThePortClass) {
  // Component id is listed by the wave filter and answered by its handler; a property the
  // filter does not list is the port class's to refuse.
  Reply listed = Property(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, KSPROPERTY_TYPE_GET,
                          {}, 64);
  EXPECT_EQ(listed.status, STATUS_INVALID_DEVICE_REQUEST);
  Reply unlisted = Property(KSPROPSETID_Audio, 4, KSPROPERTY_TYPE_GET, {}, 4);
  EXPECT_EQ(unlisted.status, STATUS_NOT_FOUND);
  Reply short_input = Control(IOCTL_KS_PROPERTY, "abc", 3, 4);
  EXPECT_EQ(short_input.status, STATUS_INVALID_BUFFER_SIZE);
}

}  // namespace
}  // namespace driver_test
