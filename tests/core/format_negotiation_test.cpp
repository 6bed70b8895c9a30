// Capture format choice, the decoder start at Hello, and the formats advertised to the camera
// source, through a camera instance with a recording transport and host.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "engine/core/camera_instance.h"
#include "engine/base/message_protocol.h"
#include "engine/output/camera_output.h"
#include "engine/output/channel_layout.h"
#include "platform/shared_objects.h"
#include "tests/core/camera_instance_fixture.h"
#include "tests/support/null_host_events.h"
#include "tests/support/recorded_stream.h"

namespace {

constexpr uint32_t kSlot = 2;

// Answers each format list with the index a test sets.
class FormatHost : public test_support::NullHostEvents {
 public:
  int ReportFormatList(const char* text) override {
    std::lock_guard<std::mutex> guard(mutex);
    format_lists.emplace_back(text);
    return format_index;
  }

  void ReportVideoSize(int, int) override {
    if (on_video_size) on_video_size();
  }
  size_t format_list_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return format_lists.size();
  }
  std::mutex mutex;
  int format_index = 0;
  std::vector<std::string> format_lists;
  std::function<void()> on_video_size;  // on the decode thread
};

class TestInstance : public CameraInstance {
 public:
  explicit TestInstance(HostEvents* host) : CameraInstance(3, kSlot, host) {}
  ~TestInstance() override { Stop(); }  // before the derived part goes
  void ReportStatus(const PhoneId&, int32_t) override {}
};

using citest::Hello;

template <size_t N>
std::vector<uint8_t> Bytes(const msg::Message<N>& m) {
  return {m.begin(), m.end()};
}

void ExpectFormat(const VideoFormat& got, uint32_t w, uint32_t h, float rate) {
  EXPECT_EQ(got.width, w);
  EXPECT_EQ(got.height, h);
  EXPECT_FLOAT_EQ(got.frame_rate, rate);
}

const std::vector<VideoFormat> kThree = {
    {1920, 1080, 30.0f}, {640, 480, 30.0f}, {1280, 720, 30.0f}};

// Without an opened output: target 640 x 360 unless the host's index says otherwise.
class NegotiationTest : public ::testing::Test {
 protected:
  void SetUp() override { citest::UsePrivateEnvironment(); }
  void HelloWith(const std::vector<VideoFormat>& formats, int host_index = 0, bool hevc = false) {
    host_.format_index = host_index;
    const std::vector<uint8_t> m = Hello(formats, hevc);
    instance_.OnHello(&transport_, m.data(), m.size());
  }

  FormatHost host_;
  citest::RecordingTransport transport_;
  TestInstance instance_{&host_};
};

TEST_F(NegotiationTest, ChoosesByTargetAspectAndSize) {
  struct Case {
    const char* name;
    std::vector<VideoFormat> formats;
    int index;
    VideoFormat want;
  };
  const Case cases[] = {
      // 16:9 target 640 x 360: the first large-enough 16:9 format in pixel order.
      {"automatic", kThree, 0, {1280, 720, 30.0f}},
      // 1280 x 960 wanted: 640 x 480 is too small but the largest 4:3 one.
      {"index 5", kThree, 5, {640, 480, 30.0f}},
      // 3840 x 2160 wanted: nothing is large enough; the largest 16:9 one.
      {"index 8", kThree, 8, {1920, 1080, 30.0f}},
      {"index 1", kThree, 1, {1280, 720, 30.0f}},
      // No aspect match at any tolerance and no closer width: a format the phone did not offer.
      {"portrait only", {{1080, 1920, 30.0f}}, 0, {640, 480, 30.0f}},
      // No aspect match for 1920 x 1080: the width closest to 1920 wins.
      {"closest width", {{1080, 1920, 30.0f}, {1440, 2560, 30.0f}}, 6, {1440, 2560, 30.0f}},
      {"portrait index", {{720, 1280, 30.0f}, {1080, 1920, 30.0f}}, 10, {1080, 1920, 30.0f}},
      {"empty hello", {}, 0, {640, 480, 30.0f}},
      // An index outside 1 to 10 is treated as Automatic.
      {"index 11", kThree, 11, {1280, 720, 30.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloWith(c.formats, c.index);
    ExpectFormat(instance_.current_format(), c.want.width, c.want.height, c.want.frame_rate);
    EXPECT_EQ(instance_.format_index(), c.index);
  }
}

TEST_F(NegotiationTest, SupportedFormatsAreSortedByPixelCount) {
  HelloWith(kThree);
  const std::vector<VideoFormat> got = instance_.supported_formats();
  ASSERT_EQ(got.size(), 3u);
  ExpectFormat(got[0], 640, 480, 30.0f);
  ExpectFormat(got[1], 1280, 720, 30.0f);
  ExpectFormat(got[2], 1920, 1080, 30.0f);

  HelloWith({});
  ASSERT_EQ(instance_.supported_formats().size(), 1u);
  ExpectFormat(instance_.supported_formats()[0], 640, 480, 30.0f);
}

TEST_F(NegotiationTest, CountBeyondTheMessageIsCut) {
  std::vector<uint8_t> m = Hello({{1280, 720, 30.0f}});
  msg::WriteU32(&m[8], 1000000);  // claims far more records than it holds
  instance_.OnHello(&transport_, m.data(), m.size());
  ASSERT_EQ(instance_.supported_formats().size(), 1u);
  ExpectFormat(instance_.current_format(), 1280, 720, 30.0f);

  // Too short even for the count: the default list.
  std::vector<uint8_t> short_hello(8);
  msg::WriteHeader(short_hello.data(), 8, msg::kHello);
  instance_.OnHello(&transport_, short_hello.data(), short_hello.size());
  ASSERT_EQ(instance_.supported_formats().size(), 1u);
  ExpectFormat(instance_.supported_formats()[0], 640, 480, 30.0f);
}

TEST_F(NegotiationTest, HelloStartsH264AndTellsThePhone) {
  // HEVC offered, but there is no hardware decoder here: H.264 (codec 1) after the retry.
  HelloWith({}, 0, /*hevc=*/true);
  ASSERT_TRUE(instance_.has_decoder());
  EXPECT_EQ(instance_.sending_transport(), &transport_);
  const auto requests = transport_.sent_of_type(msg::kFormatRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], Bytes(msg::FormatRequest(1, {640, 480, 30.0f})));
  const auto infos = transport_.sent_of_type(msg::kInstanceInfo);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0], Bytes(msg::InstanceInfo(3, kSlot, 0)));

  // A second Hello replaces the decoder and asks again.
  HelloWith(kThree);
  EXPECT_TRUE(instance_.has_decoder());
  ASSERT_EQ(transport_.sent_of_type(msg::kFormatRequest).size(), 2u);
}

TEST_F(NegotiationTest, SetVideoFormatRequestsEvenWhenUnchanged) {
  HelloWith(kThree);
  struct Step {
    int index;
    VideoFormat want;
  };
  for (const Step& s : {Step{5, {640, 480, 30.0f}}, Step{8, {1920, 1080, 30.0f}},
                        Step{8, {1920, 1080, 30.0f}}, Step{0, {1280, 720, 30.0f}}}) {
    SCOPED_TRACE(s.index);
    instance_.SetVideoFormat(s.index);
    EXPECT_EQ(instance_.format_index(), s.index);
    ExpectFormat(instance_.current_format(), s.want.width, s.want.height, s.want.frame_rate);
    const auto requests = transport_.sent_of_type(msg::kFormatRequest);
    EXPECT_EQ(requests.back(), Bytes(msg::FormatRequest(1, s.want)));
  }
  EXPECT_EQ(transport_.sent_of_type(msg::kFormatRequest).size(), 5u);
}

TEST_F(NegotiationTest, NoFormatListCallbackMeansAutomatic) {
  TestInstance without_host(nullptr);
  const std::vector<uint8_t> m = Hello(kThree);
  without_host.OnHello(&transport_, m.data(), m.size());
  EXPECT_EQ(without_host.format_index(), 0);
  ExpectFormat(without_host.current_format(), 1280, 720, 30.0f);
}

TEST(FormatListText, PortraitEntriesOnlyWhenOffered) {
  EXPECT_STREQ(CameraInstance::FormatListText(false),
               "Automatic/640 x 360/640 x 480/960 x 540/1280 x 720/1280 x 960/1920 x 1080/"
               "2560 x 1440/3840 x 2160");
  EXPECT_STREQ(CameraInstance::FormatListText(true),
               "Automatic/640 x 360/640 x 480/960 x 540/1280 x 720/1280 x 960/1920 x 1080/"
               "2560 x 1440/3840 x 2160/Portrait formats:/720 x 1280/1080 x 1920");
}

// With an opened output on a channel that a camera source created.
class ChannelNegotiationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    citest::UsePrivateEnvironment();
    channel_ = platform::SharedMemory::Create(channel::kChannelNames[kSlot], channel::kChannelBytes);
    ASSERT_NE(channel_, nullptr);
    PutU32(channel::kVersionOffset, channel::kChannelVersion);
    PutU32(channel::kRevisionOffset, 1);
    instance_ = std::make_unique<TestInstance>(&host_);
    ASSERT_EQ(instance_->Open(), 0);
  }
  void TearDown() override {
    instance_.reset();
    channel_.reset();
    platform::RemoveSharedObject(channel::kChannelNames[kSlot]);
    platform::RemoveSharedObject(channel::kFrameEventNames[kSlot]);
    platform::RemoveSharedObject(channel::kFormatLockNames[kSlot]);
  }
  void PutU32(size_t offset, uint32_t v) { msg::WriteU32(channel_->data() + offset, v); }
  uint32_t GetU32(size_t offset) const { return msg::ReadU32(channel_->data() + offset); }
  void HelloWith(const std::vector<VideoFormat>& formats) {
    const std::vector<uint8_t> m = Hello(formats);
    instance_->OnHello(&transport_, m.data(), m.size());
  }

  FormatHost host_;
  citest::RecordingTransport transport_;
  std::unique_ptr<platform::SharedMemory> channel_;
  std::unique_ptr<TestInstance> instance_;
};

TEST_F(ChannelNegotiationTest, AdvertisesTheChosenSizeAtTwoRates) {
  instance_->SetVideoFormat(4);
  ASSERT_EQ(GetU32(channel::kAdvertisedCountOffset), 2u);
  const uint32_t want[8] = {1280, 720, 30000, 0, 1280, 720, 60060, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(GetU32(channel::kAdvertisedEntriesOffset + 4 * i), want[i]) << i;
  }
  instance_->SetVideoFormat(0);
  EXPECT_EQ(GetU32(channel::kAdvertisedCountOffset), 0u);

  // A camera source of revision 0 gets no advertised formats.
  PutU32(channel::kRevisionOffset, 0);
  instance_->SetVideoFormat(4);
  EXPECT_EQ(GetU32(channel::kAdvertisedCountOffset), 0u);
}

TEST_F(ChannelNegotiationTest, PortraitFormatsAreListedOnlyWhenThePhoneHasThem) {
  HelloWith(kThree);
  HelloWith({{1280, 720, 30.0f}, {720, 1280, 30.0f}});
  PutU32(channel::kRevisionOffset, 0);
  HelloWith({{1280, 720, 30.0f}, {720, 1280, 30.0f}});
  std::lock_guard<std::mutex> lock(host_.mutex);
  ASSERT_EQ(host_.format_lists.size(), 3u);
  EXPECT_STREQ(host_.format_lists[0].c_str(), CameraInstance::FormatListText(false));
  EXPECT_STREQ(host_.format_lists[1].c_str(), CameraInstance::FormatListText(true));
  EXPECT_STREQ(host_.format_lists[2].c_str(), CameraInstance::FormatListText(false));
}

TEST_F(ChannelNegotiationTest, PrefersTheConsumersFrameRate) {
  // Both orders, since equal pixel counts may sort either way.
  for (bool sixty_first : {false, true}) {
    SCOPED_TRACE(sixty_first);
    instance_->output()->ApplyFormat(60.0f, 1280, 720, kOutputRgb24);
    std::vector<VideoFormat> formats = {{1280, 720, 30.0f}, {1280, 720, 60.0f}};
    if (sixty_first) std::swap(formats[0], formats[1]);
    HelloWith(formats);
    ExpectFormat(instance_->current_format(), 1280, 720, 60.0f);
    instance_->output()->ApplyFormat(30.0f, 1280, 720, kOutputRgb24);
    instance_->SetVideoFormat(4);
    ExpectFormat(instance_->current_format(), 1280, 720, 30.0f);
  }
}

TEST_F(ChannelNegotiationTest, HelloMarksTheOutputActive) {
  EXPECT_FALSE(instance_->output()->video_active);
  HelloWith(kThree);
  EXPECT_TRUE(instance_->output()->video_active);
}

// H.264 access units of a flat grey picture, one picture each.
std::vector<std::vector<uint8_t>> EncodeGrey(int w, int h, int frames) {
  av_log_set_level(AV_LOG_ERROR);
  std::vector<std::vector<uint8_t>> packets;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  // No encoder in this FFmpeg (the Windows build's decodes only): a recorded grey stream.
  if (codec == nullptr) {
    return test_support::RecordedAccessUnits(std::string(ZELVO_RECORDED_STREAMS) + "/grey_" +
                                                 std::to_string(w) + "x" + std::to_string(h) + ".h264",
                                             static_cast<size_t>(frames));
  }
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = w;
  enc->height = h;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 30};
  enc->max_b_frames = 0;
  av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->width = w;
  frame->height = h;
  frame->format = AV_PIX_FMT_YUV420P;
  if (avcodec_open2(enc, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
    for (int i = 0; i < frames; ++i) {
      av_frame_make_writable(frame);
      for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? h : h / 2;
        for (int y = 0; y < rows; ++y) std::memset(frame->data[p] + y * frame->linesize[p], 128, frame->linesize[p]);
      }
      frame->pts = i;
      if (avcodec_send_frame(enc, frame) != 0) break;
      while (avcodec_receive_packet(enc, packet) == 0) {
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  return packets;
}

TEST_F(ChannelNegotiationTest, VideoAfterHelloReachesTheChannelWithFeedback) {
  instance_->output()->ApplyFormat(30.0f, 320, 240, kOutputRgb24);
  HelloWith({});
  ASSERT_TRUE(instance_->has_decoder());
  constexpr int kPackets = 5;
  const auto packets = EncodeGrey(320, 240, kPackets);
  ASSERT_EQ(packets.size(), size_t{kPackets});

  const float tags[kPackets] = {10.5f, 11.5f, 12.5f, 13.5f, 14.5f};
  auto send = [&](int i) {
    std::vector<uint8_t> m(8 + packets[i].size());
    msg::WriteHeader(m.data(), static_cast<uint32_t>(m.size()), msg::kVideoData);
    msg::WriteF32(&m[4], tags[i]);
    std::memcpy(&m[8], packets[i].data(), packets[i].size());
    instance_->OnMessage(&transport_, m.data(), m.size());
  };
  // The picture stands ready in a channel buffer with the packet's tag as its time.
  auto ready = [&](int i) {
    return citest::WaitFor([&] {
      for (int b = 0; b < 2; ++b) {
        FrameBufferView buffer = instance_->output()->buffer(b);
        if (buffer.ready() == 1 && buffer.time() == tags[i]) return true;
      }
      return false;
    });
  };
  // Two packets one at a time (the decoder waits for each), then three back to back (the
  // decoder is busy when the later ones arrive): the pushing thread and the decode thread
  // both send feedback.
  for (int i = 0; i < 2; ++i) {
    send(i);
    ASSERT_TRUE(ready(i)) << i;
  }
  const uint8_t* pixels = instance_->output()->buffer(0).pixels();
  EXPECT_NEAR(pixels[0], 128, 12);
  EXPECT_EQ(instance_->output()->buffer(0).size(), 320u * 240 * 3);
  for (int i = 2; i < kPackets; ++i) send(i);
  ASSERT_TRUE(ready(kPackets - 1));

  // Exactly one FrameFeedback per packet, in order, echoing the tag's bytes; from the second on
  // they carry the measured times of the picture before.
  const auto feedback = transport_.sent_of_type(msg::kFrameFeedback);
  ASSERT_EQ(feedback.size(), size_t{kPackets});
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(feedback[i].size(), 16u);
    EXPECT_EQ(msg::ReadF32(&feedback[i][4]), tags[i]);
    if (i == 0) continue;
    EXPECT_GT(msg::ReadF32(&feedback[i][8]), 0.0f) << i;
    EXPECT_GE(msg::ReadF32(&feedback[i][12]), 0.0f) << i;
  }
}

TEST_F(ChannelNegotiationTest, ReaderChangesGoToThePhoneAsButtons) {
  instance_->OnReaderValue(7);  // no sending transport yet: nothing
  HelloWith({});
  instance_->OnReaderValue(7);
  instance_->OnReaderActive(true);
  instance_->OnReaderActive(false);
  const auto buttons = transport_.sent_of_type(msg::kButton);
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[0], Bytes(msg::Button(4, 7)));
  EXPECT_EQ(buttons[1], Bytes(msg::Button(2, 1)));
  EXPECT_EQ(buttons[2], Bytes(msg::Button(2, 0)));
}

// The decode thread runs the host's video-size callback, and a host may set the format from
// there; a Hello arriving meanwhile replaces the decoder, joining that thread, and must not
// wait on it while holding what the callback needs.
TEST_F(ChannelNegotiationTest, AHostSettingTheFormatFromTheVideoSizeCallbackBlocksNoHello) {
  instance_->output()->ApplyFormat(30.0f, 320, 240, kOutputRgb24);
  HelloWith({});
  const auto packets = EncodeGrey(320, 240, 1);
  ASSERT_EQ(packets.size(), 1u);

  std::mutex lock;
  std::condition_variable changed;
  bool in_callback = false, go = false, set_in_time = false;
  std::thread setter;
  host_.on_video_size = [&] {
    std::unique_lock<std::mutex> hold(lock);
    in_callback = true;
    changed.notify_all();
    changed.wait(hold, [&] { return go; });
    hold.unlock();
    platform::SleepMilliseconds(100);  // lets the Hello reach the decoder's replacement
    bool done = false;
    setter = std::thread([&] {
      instance_->SetVideoFormat(3);  // ESetVideoFormat from within the callback
      std::lock_guard<std::mutex> held(lock);
      done = true;
      changed.notify_all();
    });
    hold.lock();
    set_in_time = changed.wait_for(hold, std::chrono::seconds(5), [&] { return done; });
  };
  std::vector<uint8_t> m(8 + packets[0].size());
  msg::WriteHeader(m.data(), static_cast<uint32_t>(m.size()), msg::kVideoData);
  std::memcpy(&m[8], packets[0].data(), packets[0].size());
  instance_->OnMessage(&transport_, m.data(), m.size());
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return in_callback; }));
  }

  std::thread next_hello([&] { HelloWith(kThree); });
  ASSERT_TRUE(citest::WaitFor([&] { return host_.format_list_count() == 2; }));
  {
    std::lock_guard<std::mutex> hold(lock);
    go = true;
    changed.notify_all();
  }
  next_hello.join();
  setter.join();
  host_.on_video_size = nullptr;
  EXPECT_TRUE(set_in_time) << "the Hello joined the decode thread under the decoder lock";
}

}  // namespace
