// Video end to end: the simulated phone encodes its test picture, the engine decodes and
// converts it into the channel, and the consumer checks the picture at known places, in every
// output format and through size changes in the middle of the stream.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/output/output_format.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/engine_host.h"
#include "tests/e2e/test_channel.h"

namespace e2e {
namespace {

using VideoTest = OnePhoneTest<testing::TestWithParam<bool>>;

TEST_P(VideoTest, ConsumerSeesTheTestPictureInEveryFormatAndSize) {
  const bool offer_hevc = GetParam();
  // The phone also sends sound, which the engine must take alongside the pictures.
  std::vector<std::string> args = {"--iface",  "veth1",     "--name",
                                   "CamPhone", "--verbose", "--audio"};
  args.insert(args.end(), {"--formats", "640x360@30,640x480@30,960x540@30,1280x720@30"});
  if (offer_hevc) args.push_back("--hevc");
  channel_->Request(640, 360, 30.0f, kOutputRgb24);
  ASSERT_NO_FATAL_FAILURE(StartPhone(args, &phone_));
  std::string error;
  ASSERT_TRUE(host_.Start(1, &error)) << error;
  LineLog& sim = phone_.log();

  std::string start = Expect(sim, Event("stream-start"), &phone_.cursor, "stream start");
  ASSERT_FALSE(start.empty());
  std::printf("codec requested by the engine: %s\n", Field(start, "codec").c_str());
  size_t st = 0;
  Expect(host_.log(), Event("status", {{"index", "0"}, {"code", "3"}}), &st,
         "Streaming once video flows");

  // Each step changes what the consumer asks for in the middle of the stream.
  const struct {
    int width, height;
    uint32_t format;
  } steps[] = {
      {640, 360, kOutputRgb24}, {640, -360, kOutputRgb24},  // bottom row first
      {1280, 720, kOutputYuy2}, {640, 480, kOutputI420},   {960, 540, kOutputArgb32},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " format " +
                 std::to_string(s.format));
    channel_->Request(s.width, s.height, 30.0f, s.format);
    ChannelPicture last;
    EXPECT_TRUE(channel_->WaitPicture(ShowsTestPicture, kEventTimeout, &last)) << DescribePicture(last);
    // Once the new request is in force, every later picture shows it; pictures in flight at
    // the switch may still be in the old layout, so only those after the first good one count.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(
          channel_->WaitPicture([](const ChannelPicture&) { return true; }, kEventTimeout, &last));
      EXPECT_TRUE(ShowsTestPicture(last))
          << "picture " << i << " after the first good one: " << DescribePicture(last);
    }
    // The phone is asked for a capture size of the consumer's shape.
    const std::string w = std::to_string(s.width), h = std::to_string(std::abs(s.height));
    size_t at = 0;
    Expect(sim, Event("FormatRequest", {{"width", w}, {"height", h}}), &at,
           "FormatRequest for " + w + "x" + h);
    size_t ev = 0;
    Expect(host_.log(), Event("size", {{"index", "0"}, {"width", w}, {"height", h}}), &ev,
           "decoded size " + w + "x" + h + " reported to the host");
  }

  // Every FrameFeedback echoes the tag of a packet the phone sent, newest last.
  size_t feedback = 0;
  float previous = -1;
  for (const std::string& line : sim.Lines()) {
    if (!StartsWith(line, "FrameFeedback")) continue;
    ++feedback;
    EXPECT_EQ(Field(line, "known"), "1") << line;
    float tag = std::strtof(Field(line, "tag").c_str(), nullptr);
    EXPECT_GT(tag, previous) << line;
    previous = tag;
  }
  EXPECT_GT(feedback, 30u);

  // The phone stops its stream: it goes Idle, the unbound instance picks it again, reconnects,
  // and the consumer gets the test picture once more.
  phone_.process->Send("stream-stop");
  Expect(host_.log(), Event("status", {{"index", "0"}, {"code", "0"}}), &st,
         "Idle after StreamStop");
  size_t again = phone_.cursor;
  Expect(sim, Event("connected", {{"conn", "2"}}), &again, "reconnection after StreamStop");
  Expect(sim, Event("stream-start", {{"conn", "2"}}), &again, "stream on the new connection");
  Expect(host_.log(), Event("status", {{"index", "0"}, {"code", "3"}}), &st, "Streaming again");
  ChannelPicture last;
  EXPECT_TRUE(channel_->WaitPicture(ShowsTestPicture, kEventTimeout, &last)) << DescribePicture(last);
  EXPECT_EQ(CountLines(sim, Event("malformed")), 0u) << sim.Dump();
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("HevcOffered") : std::string("H264Only");
                         });

}  // namespace
}  // namespace e2e
