#include "engine/media/video_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mem.h>
}

#include "tests/media/media_test_support.h"

#include "tests/support/allocation_count.h"

namespace {

using media_test::EncodeH264;
using media_test::Packet;
using media_test::RecordingListener;
using media_test::TagOf;
using media_test::TakeDiagnostic;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

class VideoDecoderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { stream_ = new std::vector<Packet>(EncodeH264(kWidth, kHeight, 8)); }
  static void TearDownTestSuite() {
    delete stream_;
    stream_ = nullptr;
  }
  void SetUp() override {
    if (stream_->empty()) GTEST_SKIP() << "no H.264 encoder and no recorded stream of this size";
    TakeDiagnostic();
  }

  static const std::vector<Packet>& stream() { return *stream_; }

  std::unique_ptr<VideoDecoder> MakeH264(RecordingListener* listener) {
    auto decoder = VideoDecoder::Create(&pool_, listener, false);
    EXPECT_NE(decoder, nullptr);
    return decoder;
  }

  // Pushes the whole stream with tags first, first + 1, ...
  static void PushStream(VideoDecoder& decoder, float first) {
    for (size_t i = 0; i < stream().size(); ++i) {
      decoder.PushPacket(stream()[i].data(), static_cast<uint32_t>(stream()[i].size()),
                         TagOf(first + static_cast<float>(i)));
    }
  }

  // Every picture from `from` on decoded, presented with its own tag and the encoded size.
  static void ExpectDecodedFrom(const RecordingListener& listener, size_t from) {
    size_t pictures = 0;
    for (const auto& e : listener.events()) {
      if (e.taken) continue;
      if (pictures++ < from) continue;
      EXPECT_FALSE(e.failed) << "tag " << TagBits(e.tag);
      EXPECT_EQ(e.presented_tag, e.tag);
      EXPECT_EQ(e.width, kWidth);
      EXPECT_EQ(e.height, kHeight);
    }
  }
  static float TagBits(uint32_t bits) {
    FrameTag t;
    t.bits = bits;
    return t.value();
  }

  FramePool pool_;
  static std::vector<Packet>* stream_;
};
std::vector<Packet>* VideoDecoderTest::stream_ = nullptr;

TEST_F(VideoDecoderTest, H264StreamDecodesIntoThePoolWithTagsCarriedThrough) {
  ASSERT_GE(stream().size(), 8u);
  RecordingListener listener(&pool_, true);
  auto decoder = MakeH264(&listener);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->codec_id(), VideoDecoder::kCodecH264);
  PushStream(*decoder, 1.0f);
  ASSERT_TRUE(listener.WaitForDone(stream().size()));

  // Each packet: taken, then done with the same tag, in queue order.
  const auto events = listener.events();
  ASSERT_EQ(events.size(), 2 * stream().size());
  for (size_t i = 0; i < stream().size(); ++i) {
    const uint32_t tag = TagOf(1.0f + static_cast<float>(i)).bits;
    EXPECT_TRUE(events[2 * i].taken);
    EXPECT_EQ(events[2 * i].tag, tag);
    EXPECT_FALSE(events[2 * i + 1].taken);
    EXPECT_EQ(events[2 * i + 1].tag, tag);
  }
  ExpectDecodedFrom(listener, 0);
  EXPECT_EQ(TakeDiagnostic(), "");
}

TEST_F(VideoDecoderTest, HevcNeedsAHardwareDeviceElseH264IsTheFallback) {
  // Whether any hardware device the HEVC decoder offers opens on this machine and makes decoding
  // surfaces. Under Wine DXVA2 opens but makes none: that must fall back to H.264 too.
  bool hardware = false;
  const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  for (int i = 0; hevc && !hardware; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(hevc, i);
    if (!config) break;
    if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX)) continue;
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, config->device_type, nullptr, nullptr, 0) >= 0) {
      AVBufferRef* frames = av_hwframe_ctx_alloc(device);
      if (frames) {
        auto* pool = reinterpret_cast<AVHWFramesContext*>(frames->data);
        pool->format = config->pix_fmt;
        pool->sw_format = AV_PIX_FMT_NV12;
        pool->width = pool->height = 256;
        pool->initial_pool_size = 1;
        hardware = av_hwframe_ctx_init(frames) >= 0;
      }
      av_buffer_unref(&frames);
    }
    av_buffer_unref(&device);
  }

  RecordingListener listener(&pool_, true);
  auto decoder = VideoDecoder::Create(&pool_, &listener, true);
  if (hardware) {
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->codec_id(), VideoDecoder::kCodecHevc);
    return;
  }
  EXPECT_EQ(decoder, nullptr);
  decoder = VideoDecoder::Create(&pool_, &listener, false);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->codec_id(), VideoDecoder::kCodecH264);
  PushStream(*decoder, 1.0f);
  ASSERT_TRUE(listener.WaitForDone(stream().size()));
  ExpectDecodedFrom(listener, 0);
}

TEST_F(VideoDecoderTest, PacketThatDoesNotFitIsDroppedAndLaterPacketsDecode) {
  RecordingListener listener(&pool_, true);
  auto decoder = MakeH264(&listener);
  ASSERT_NE(decoder, nullptr);

  // Hold the decode thread on a first packet so the ring stays as filled below.
  listener.CloseGate();
  const Packet junk(100, 0xAB);
  decoder->PushPacket(junk.data(), 100, TagOf(0.5f));
  ASSERT_TRUE(listener.WaitUntilHeld());
  const Packet filler(PacketRing::kCapacity - 1000, 0);
  decoder->PushPacket(filler.data(), static_cast<uint32_t>(filler.size()), TagOf(0.75f));
  const Packet& key = stream()[0];
  ASSERT_GT(key.size(), 1000u);
  decoder->PushPacket(key.data(), static_cast<uint32_t>(key.size()), TagOf(0.9f));
  EXPECT_EQ(TakeDiagnostic(), "we:sd.L" + std::to_string(key.size()) + ".F1000:153");

  listener.OpenGate();
  ASSERT_TRUE(listener.WaitForDone(2));
  PushStream(*decoder, 1.0f);
  ASSERT_TRUE(listener.WaitForDone(2 + stream().size()));
  for (const auto& e : listener.events()) EXPECT_NE(e.tag, TagOf(0.9f).bits);
  ExpectDecodedFrom(listener, 2);
}

TEST_F(VideoDecoderTest, PacketWithoutPictureReportsFailureAndFreesBothSlots) {
  struct Case {
    const char* name;
    Packet bytes;
  };
  const Case cases[] = {
      {"parameter sets only", media_test::ParameterSetsOf(stream()[0])},
      {"garbage", Packet(777, 0x5A)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    pool_.Reset();
    // Not presenting: the first picture stays ready in slot 0.
    RecordingListener listener(&pool_, false);
    auto decoder = MakeH264(&listener);
    ASSERT_NE(decoder, nullptr);
    decoder->PushPacket(stream()[0].data(), static_cast<uint32_t>(stream()[0].size()), TagOf(1));
    ASSERT_TRUE(listener.WaitForDone(1));
    ASSERT_EQ(pool_.state(0), FramePool::kReady);

    decoder->PushPacket(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), TagOf(2));
    ASSERT_TRUE(listener.WaitForDone(2));
    const auto last = listener.events().back();
    EXPECT_TRUE(last.failed);
    EXPECT_EQ(last.tag, TagOf(2).bits);
    for (int slot = 0; slot < FramePool::kSlots; ++slot) {
      EXPECT_EQ(pool_.state(slot), FramePool::kFree);
      EXPECT_EQ(pool_.tag(slot).bits, 0u);
    }
    // "No picture yet" is the decoder asking for more input, not an error to record.
    EXPECT_EQ(TakeDiagnostic(), "");
  }
}

TEST_F(VideoDecoderTest, PayloadsWrappingTheRingEndDecode) {
  RecordingListener listener(&pool_, true);
  auto decoder = MakeH264(&listener);
  ASSERT_NE(decoder, nullptr);
  // Moves the ring positions to 500 bytes before the end, so the stream straddles it.
  const Packet filler(PacketRing::kCapacity - 500, 0);
  decoder->PushPacket(filler.data(), static_cast<uint32_t>(filler.size()), TagOf(0.5f));
  ASSERT_TRUE(listener.WaitForDone(1));
  ASSERT_GT(stream()[0].size(), 500u);
  PushStream(*decoder, 1.0f);
  ASSERT_TRUE(listener.WaitForDone(1 + stream().size()));
  ExpectDecodedFrom(listener, 1);
}

// The pusher tells the phone itself only about a packet the waiting decoder takes next; every
// other packet is announced by the decode thread when it takes it, so each is announced once.
TEST_F(VideoDecoderTest, OnlyAPacketTheWaitingDecoderTakesNextIsAnnouncedByItsPusher) {
  RecordingListener listener(&pool_, true);
  auto decoder = MakeH264(&listener);
  ASSERT_NE(decoder, nullptr);
  auto push = [&](size_t i) {
    return decoder->PushPacket(stream()[i].data(), static_cast<uint32_t>(stream()[i].size()),
                               TagOf(1.0f + static_cast<float>(i)));
  };
  auto wait_until_waiting = [&] {
    const auto deadline = std::chrono::steady_clock::now() + RecordingListener::kDeadline;
    while (!decoder->waiting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return decoder->waiting();
  };

  ASSERT_TRUE(wait_until_waiting());
  EXPECT_TRUE(push(0));
  ASSERT_TRUE(listener.WaitForDone(1));
  ASSERT_TRUE(wait_until_waiting());
  listener.CloseGate();
  EXPECT_TRUE(push(1));  // taken at once, then held busy by the gate
  ASSERT_TRUE(listener.WaitUntilHeld());
  EXPECT_FALSE(push(2));
  EXPECT_FALSE(push(3));
  listener.OpenGate();
  ASSERT_TRUE(listener.WaitForDone(4));

  const bool expected[4] = {true, true, false, false};
  size_t taken = 0;
  for (const auto& e : listener.events()) {
    if (!e.taken) continue;
    ASSERT_LT(taken, 4u);
    EXPECT_EQ(e.tag, TagOf(1.0f + static_cast<float>(taken)).bits);
    EXPECT_EQ(e.announced, expected[taken]) << "packet " << taken;
    ++taken;
  }
  EXPECT_EQ(taken, 4u);
  ExpectDecodedFrom(listener, 0);
}

TEST_F(VideoDecoderTest, ShutdownWithPacketsQueuedStopsAfterTheCurrentPacket) {
  RecordingListener listener(&pool_, true);
  auto decoder = MakeH264(&listener);
  ASSERT_NE(decoder, nullptr);
  listener.CloseGate();
  for (int round = 0; round < 6; ++round) PushStream(*decoder, 1.0f + 100.0f * round);
  ASSERT_TRUE(listener.WaitUntilHeld());

  std::thread stopper([&] { decoder->Shutdown(); });
  const auto deadline = std::chrono::steady_clock::now() + RecordingListener::kDeadline;
  while (decoder->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(decoder->running());
  listener.OpenGate();
  stopper.join();

  EXPECT_EQ(listener.done(), 1u);
  decoder->Shutdown();  // a second call is harmless; the destructor makes a third
  decoder->PushPacket(stream()[0].data(), static_cast<uint32_t>(stream()[0].size()), TagOf(9));
  EXPECT_EQ(listener.done(), 1u);
}

// Allocations FFmpeg makes by itself for `rounds` passes over the stream, decoded the way the
// decoder does it (same context settings, one reused payload, two pictures in turn), after one
// warm-up pass. The H.264 decoder wraps every packet and picture in small reference objects,
// so this is the floor for the decoder's packet path.
long BareFfmpegAllocations(const std::vector<Packet>& stream, int rounds) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = 0;
  context->thread_type = FF_THREAD_SLICE;
  AVPacket* packet = av_packet_alloc();
  AVFrame* pictures[2] = {av_frame_alloc(), av_frame_alloc()};
  EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
  EXPECT_EQ(av_new_packet(packet, 1 << 20), 0);
  long counted = 0;
  int turn = 0;
  for (int round = 0; round <= rounds; ++round) {
    if (round == 1) {
      test_support::TakeAllocationCount();
      test_support::CountAllocations(true);
    }
    for (const Packet& p : stream) {
      std::memcpy(packet->data, p.data(), p.size());
      std::memset(packet->data + p.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
      packet->size = static_cast<int>(p.size());
      avcodec_send_packet(context, packet);
      avcodec_receive_frame(context, pictures[turn]);
      turn = 1 - turn;
    }
  }
  test_support::CountAllocations(false);
  counted = test_support::TakeAllocationCount();
  for (AVFrame*& f : pictures) av_frame_free(&f);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return counted;
}

TEST_F(VideoDecoderTest, SteadyStatePushAndDecodeAllocateNoMoreThanFfmpegItself) {
  if (!test_support::kAllocationsCountable) {
    GTEST_SKIP() << "allocations are not countable under ThreadSanitizer; the plain and "
                    "AddressSanitizer builds run this test";
  }
  constexpr int kRounds = 10;
  const long floor = BareFfmpegAllocations(stream(), kRounds);

  RecordingListener listener(&pool_, true);
  auto decoder = MakeH264(&listener);
  ASSERT_NE(decoder, nullptr);
  PushStream(*decoder, 1.0f);  // warm-up: decoder state and picture buffers settle
  size_t expected = stream().size();
  ASSERT_TRUE(listener.WaitForDone(expected));

  bool all_done = true;
  test_support::TakeAllocationCount();
  test_support::CountAllocations(true);
  // The counter itself sees both kinds.
  ::operator delete(::operator new(sizeof(int)));
  EXPECT_GE(test_support::TakeAllocationCount(), 1);
  av_free(av_malloc(64));
  EXPECT_GE(test_support::TakeAllocationCount(), 1);
  for (int round = 1; round <= kRounds && all_done; ++round) {
    // One packet at a time as well as bursts, so both the waiting and the busy loop are seen.
    for (size_t i = 0; i < stream().size() && all_done; ++i) {
      decoder->PushPacket(stream()[i].data(), static_cast<uint32_t>(stream()[i].size()),
                          TagOf(static_cast<float>(round * 100 + i)));
      if (round % 2) all_done = listener.WaitForDone(++expected);
      else ++expected;
    }
    all_done = all_done && listener.WaitForDone(expected);
  }
  test_support::CountAllocations(false);
  ASSERT_TRUE(all_done);
  // One allocation per packet anywhere on the path (a copied payload, a fresh packet, a
  // string) would add kRounds * packets on top of FFmpeg's own.
  EXPECT_LE(test_support::AllocationCount(), floor) << "FFmpeg alone: " << floor;
  ExpectDecodedFrom(listener, 0);
}

}  // namespace
