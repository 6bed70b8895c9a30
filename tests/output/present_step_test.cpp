// The present step on real decoded pictures (libx264 -> libavcodec) written into a real
// virtual camera channel, created here the way a camera source creates it.
#include "engine/output/present_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <tuple>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "engine/media/frame_pool.h"
#include "engine/media/video_decoder.h"
#include "engine/output/camera_output.h"
#include "engine/output/channel_layout.h"
#include "engine/preview/preview_image.h"
#include "platform/shared_objects.h"
#include "tests/output/camera_output_fixture.h"
#include "tests/support/allocation_count.h"
#include "tests/support/null_host_events.h"
#include "tools/camera_device_double/camera_device_double.h"

namespace {

// BT.601 limited-range colours of the test pictures.
struct Yuv {
  uint8_t y, u, v;
};
struct Rgb {
  int r, g, b;
};
// Limited-range values that decode to pure RGB. For red, 1.164 * (81 - 16) + 1.596 * (240 - 128)
// is about 254, while green and blue come out near 0.
constexpr Yuv kRedYuv{81, 90, 240};
constexpr Yuv kGreenYuv{145, 54, 34};
constexpr Yuv kBlueYuv{41, 240, 110};
constexpr Yuv kWhiteYuv{235, 128, 128};
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
constexpr int kTolerance = 40;

// Quadrants: red top-left, green top-right, blue bottom-left, white bottom-right.
Yuv QuadrantColour(int x, int y, int w, int h) {
  // The halves split at integer w / 2 and h / 2: in a 1280 x 720 picture, column 640 is the first
  // on the right and row 360 the first at the bottom.
  const bool right = x >= w / 2;
  const bool bottom = y >= h / 2;
  if (!bottom) return right ? kGreenYuv : kRedYuv;
  return right ? kWhiteYuv : kBlueYuv;
}
Yuv SolidBlue(int, int, int, int) { return kBlueYuv; }

using Pattern = Yuv (*)(int, int, int, int);

// libx264 at the tests' settings: every picture a key picture and a packet of its own.
// `x264_params`, when given, fixes the slice layout (on one thread). Null without libx264.
AVCodecContext* OpenTestEncoder(int w, int h, const char* x264_params) {
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) return nullptr;
  AVCodecContext* enc = avcodec_alloc_context3(encoder);
  enc->width = w;
  enc->height = h;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 30};
  enc->max_b_frames = 0;
  enc->gop_size = 1;
  av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);  // a packet for each picture
  av_opt_set(enc->priv_data, "crf", "10", 0);
  if (x264_params != nullptr) {
    enc->thread_count = 1;
    av_opt_set(enc->priv_data, "x264-params", x264_params, 0);
  }
  if (avcodec_open2(enc, encoder, nullptr) != 0) avcodec_free_context(&enc);
  return enc;
}

// Paints the pattern, moved right by `shift` columns, into a 4:2:0 picture; `texture` adds a
// little luma detail.
void Paint(AVFrame& f, Pattern pattern, int shift, bool texture) {
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const Yuv c = pattern((x + shift) % f.width, y, f.width, f.height);
      f.data[0][y * f.linesize[0] + x] = static_cast<uint8_t>(texture ? c.y + (x * y) % 7 : c.y);
      if (x % 2 == 0 && y % 2 == 0) {
        f.data[1][y / 2 * f.linesize[1] + x / 2] = c.u;
        f.data[2][y / 2 * f.linesize[2] + x / 2] = c.v;
      }
    }
  }
}

// Encodes pictures with libx264 and decodes them with libavcodec into frame-pool pictures.
class TestVideo {
 public:
  TestVideo(int w, int h) : w_(w), h_(h) {
    av_log_set_level(AV_LOG_ERROR);
    enc_ = OpenTestEncoder(w, h, nullptr);
    if (enc_ == nullptr) return;
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    dec_ = avcodec_alloc_context3(decoder);
    dec_->thread_count = 1;
    if (avcodec_open2(dec_, decoder, nullptr) != 0) return;
    packet_ = av_packet_alloc();
    ok_ = true;
  }
  ~TestVideo() {
    av_packet_free(&packet_);
    avcodec_free_context(&enc_);
    avcodec_free_context(&dec_);
  }
  bool ok() const { return ok_; }

  // Encodes one picture of the pattern, decodes it into a pool picture and marks it ready.
  bool DecodeInto(FramePool& pool, Pattern pattern, float tag) {
    AVFrame* source = av_frame_alloc();
    source->width = w_;
    source->height = h_;
    source->format = AV_PIX_FMT_YUV420P;
    source->pts = pts_++;
    av_frame_get_buffer(source, 0);
    Paint(*source, pattern, 0, false);
    bool decoded = false;
    if (avcodec_send_frame(enc_, source) == 0) {
      while (avcodec_receive_packet(enc_, packet_) == 0) {
        AVFrame* picture = pool.Acquire();
        if (picture != nullptr && avcodec_send_packet(dec_, packet_) == 0 &&
            avcodec_receive_frame(dec_, picture) == 0) {
          FrameTag t;
          std::memcpy(&t.bits, &tag, sizeof tag);
          pool.MarkReady(picture, t);
          decoded = true;
        } else if (picture != nullptr) {
          pool.MarkFailed(picture);
        }
        av_packet_unref(packet_);
      }
    }
    av_frame_free(&source);
    return decoded;
  }

 private:
  int w_, h_;
  AVCodecContext* enc_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
  bool ok_ = false;
};

// Keeps each video size reported.
class RecordingHost : public test_support::NullHostEvents {
 public:
  void ReportVideoSize(int width, int height) override { sizes.emplace_back(width, height); }

  std::vector<std::pair<int, int>> sizes;
};

constexpr uint8_t kSentinel = 0x5A;
constexpr uint32_t kSlot = 1;

// A channel as a camera source makes it, and an opened output on it.
class PresentStepTest : public output_test::OutputTest {
 protected:
  void SetUp() override {
    OutputTest::SetUp();
    // The channel has to exist before the output opens, because Open is expected to attach to it.
    // TearDown goes the other way round, so the output never outlives its channel.
    channel_ = std::make_unique<output_test::TestChannel>(kSlot);
    output_ = std::make_unique<CameraOutput>(kSlot, &listener_);
    ASSERT_EQ(output_->Open(), CameraOutput::kOk);
    ASSERT_TRUE(output_->has_channel());
    output_->video_active = true;  // keeps the placeholder out of the buffers
  }
  void TearDown() override {
    output_.reset();
    channel_.reset();
    OutputTest::TearDown();
  }

  // Sets the consumer's format and fills both buffers with a sentinel, as free buffers.
  void Prepare(int32_t width, int32_t height, uint32_t format) {
    // A negative height keeps its sign in the output, as the check below requires; that sign is
    // what selects bottom-up rows.
    output_->ApplyFormat(30.0f, width, height, format);
    ASSERT_EQ(output_->width(), width);
    ASSERT_EQ(output_->height(), height);
    ASSERT_EQ(output_->format(), format);
    for (int i = 0; i < 2; ++i) {
      FrameBufferView b = output_->buffer(i);
      // The whole pixel area is filled, not just the current picture's bytes, so a write past the
      // picture's end shows as well. It happens after ApplyFormat so that nothing written while
      // the format changes is left in the buffers.
      std::memset(b.pixels(), kSentinel, channel::kPixelBytes);
      b.set_ready(0);
      b.set_time(0.0f);
    }
  }

  void Present(bool preview = false) {
    // The first argument says that decoding failed; false is the ordinary path, and
    // FailedDecodeClearsTheOutput passes true. timing_ belongs to the fixture and so carries over
    // between calls.
    step_.Present(false, pool_, *output_, preview, &host_, timing_);
  }

  const uint8_t* Pixels(int i) const { return output_->buffer(i).pixels(); }

  std::unique_ptr<output_test::TestChannel> channel_;
  std::unique_ptr<CameraOutput> output_;
  FramePool pool_;
  PresentStep step_{0};  // the small test pictures take the band path too
  PresentStep::Timing timing_;
  RecordingHost host_;
};

::testing::AssertionResult Near(Rgb got, Rgb want) {
  // The limit is inclusive and applies to each channel separately: a wanted 255 accepts 215 and
  // up, a wanted 0 accepts up to 40. A sentinel pixel reads as (90, 90, 90) and matches none of
  // the four colours.
  if (std::abs(got.r - want.r) <= kTolerance && std::abs(got.g - want.g) <= kTolerance &&
      std::abs(got.b - want.b) <= kTolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b
                                       << ") want (" << want.r << "," << want.g << ","
                                       << want.b << ")";
}

// Colour at (x, stored row) of a packed RGB24 (B, G, R) or ARGB32 (A, R, G, B) buffer.
Rgb Bgr24At(const uint8_t* p, int width, int x, int row) {
  // Rows are packed without padding. With width 640, pixel (160, 150) starts at byte (150 * 640 +
  // 160) * 3 = 288480. The row is the one in memory, which for a negative height is counted from
  // the bottom of the image.
  const uint8_t* q = p + (static_cast<size_t>(row) * width + x) * 3;
  return {q[2], q[1], q[0]};
}
Rgb Argb32At(const uint8_t* p, int width, int x, int row) {
  // The alpha byte q[0] is left out of the result; NegativeHeightIsWrittenBottomUp checks it
  // separately.
  const uint8_t* q = p + (static_cast<size_t>(row) * width + x) * 4;
  return {q[1], q[2], q[3]};
}
// Both from and count are in bytes, so callers multiply columns by the bytes per pixel. One
// differing byte is enough for false, and an empty range gives true.
bool IsSentinel(const uint8_t* p, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (p[i] != kSentinel) return false;
  }
  return true;
}

// The full width of 640 gives 640 * 720 / 1280 = 360 rows, leaving (480 - 360) / 2 = 60 for each
// bar.
TEST_F(PresentStepTest, WiderPictureIsLetterBoxed) {
  TestVideo video(1280, 720);
  ASSERT_TRUE(video.ok());
  Prepare(640, 480, kOutputRgb24);
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.5f));
  Present();

  const uint8_t* p = Pixels(0);
  const size_t row_bytes = 640 * 3;
  // 360 picture rows from row 60; the bars above and below are untouched.
  EXPECT_TRUE(IsSentinel(p, 0, 60 * row_bytes));
  // Rows 60 and 419 are the first and last of the picture (60 + 360 - 1), so these checks and
  // their neighbours pin both edges exactly.
  EXPECT_FALSE(IsSentinel(p, 60 * row_bytes, row_bytes));
  EXPECT_FALSE(IsSentinel(p, 419 * row_bytes, row_bytes));
  EXPECT_TRUE(IsSentinel(p, 420 * row_bytes, 60 * row_bytes));
  // The probes are the quadrant centres: rows 150 and 330 lie 90 and 270 rows into the 360, well
  // away from the edges that scaling blurs.
  EXPECT_TRUE(Near(Bgr24At(p, 640, 160, 150), kRed));
  EXPECT_TRUE(Near(Bgr24At(p, 640, 480, 150), kGreen));
  EXPECT_TRUE(Near(Bgr24At(p, 640, 160, 330), kBlue));
  EXPECT_TRUE(Near(Bgr24At(p, 640, 480, 330), kWhite));

  FrameBufferView b = output_->buffer(0);
  EXPECT_EQ(b.ready(), 1u);
  EXPECT_EQ(b.time(), 1.5f);
  // The size covers the whole output with its bars, 921600 bytes, not just the 360 picture rows.
  EXPECT_EQ(b.size(), 480u * 640 * 3);
  EXPECT_EQ(output_->buffer(1).ready(), 0u);
  EXPECT_EQ(pool_.state(0), FramePool::kFree);
  EXPECT_EQ(pool_.state(1), FramePool::kFree);
  ASSERT_EQ(host_.sizes.size(), 1u);
  // The host is told the decoded picture's size, not the output's 640 x 480.
  EXPECT_EQ(host_.sizes[0], std::make_pair(1280, 720));
}

// The full height of 720 allows 720 * 720 / 1280 = 405 columns. After rounding to 400, the bars
// are (1280 - 400) / 2 = 440 wide and the last picture column is 839.
TEST_F(PresentStepTest, TallerPictureIsPillarBoxed) {
  TestVideo video(720, 1280);
  ASSERT_TRUE(video.ok());
  Prepare(1280, 720, kOutputRgb24);
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
  Present();

  const uint8_t* p = Pixels(0);
  // 400 picture columns (405 rounded down to a multiple of 8) from column 440, on every row.
  for (int row : {0, 359, 719}) {
    const size_t start = static_cast<size_t>(row) * 1280 * 3;
    EXPECT_TRUE(IsSentinel(p, start, 440 * 3)) << row;
    EXPECT_FALSE(IsSentinel(p + start + 440 * 3, 0, 3)) << row;
    EXPECT_FALSE(IsSentinel(p + start + 839 * 3, 0, 3)) << row;
    EXPECT_TRUE(IsSentinel(p, start + 840 * 3, 440 * 3)) << row;
  }
  // The picture's middle is column 640, so 540 and 740 are its quarter points, 100 columns to
  // either side.
  EXPECT_TRUE(Near(Bgr24At(p, 1280, 540, 180), kRed));
  EXPECT_TRUE(Near(Bgr24At(p, 1280, 740, 180), kGreen));
  EXPECT_TRUE(Near(Bgr24At(p, 1280, 540, 540), kBlue));
  EXPECT_TRUE(Near(Bgr24At(p, 1280, 740, 540), kWhite));
}

TEST_F(PresentStepTest, NearlySameAspectIsStretchedToTheFullOutput) {
  // 1280 x 720 on 1282 x 720 differs by two columns: no bars.
  TestVideo video(1280, 720);
  ASSERT_TRUE(video.ok());
  Prepare(1282, 720, kOutputRgb24);
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
  Present();
  const uint8_t* p = Pixels(0);
  // Opposite corners are enough: a bar on either side would leave a sentinel pixel at column 0 or
  // 1281, which is neither red nor white.
  EXPECT_TRUE(Near(Bgr24At(p, 1282, 0, 0), kRed));
  EXPECT_TRUE(Near(Bgr24At(p, 1282, 1281, 719), kWhite));
}

TEST_F(PresentStepTest, NegativeHeightIsWrittenBottomUp) {
  struct Case {
    uint32_t format;
    int bpp;
    uint32_t size;
  };
  // The size field of ARGB32 counts only the fitted rows.
  for (const Case& c : {Case{kOutputRgb24, 3, 480 * 640 * 3}, Case{kOutputArgb32, 4, 360 * 640 * 4}}) {
    SCOPED_TRACE(c.format);
    TestVideo video(1280, 720);
    ASSERT_TRUE(video.ok());
    Prepare(640, -480, c.format);
    ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
    Present();
    const uint8_t* p = Pixels(0);
    auto at = [&](int x, int row) {
      return c.bpp == 3 ? Bgr24At(p, 640, x, row) : Argb32At(p, 640, x, row);
    };
    const size_t row_bytes = 640 * c.bpp;
    // Stored row 479 is the picture's top; the picture's top half lands in stored rows 240+.
    EXPECT_TRUE(IsSentinel(p, 0, 60 * row_bytes));
    EXPECT_TRUE(IsSentinel(p, 420 * row_bytes, 60 * row_bytes));
    // Stored row r shows display row 479 - r. Stored row 330 is display row 149, above the middle
    // at 240, hence red and green; stored row 150 is display row 329, hence blue and white.
    EXPECT_TRUE(Near(at(160, 330), kRed));
    EXPECT_TRUE(Near(at(480, 330), kGreen));
    EXPECT_TRUE(Near(at(160, 150), kBlue));
    EXPECT_TRUE(Near(at(480, 150), kWhite));
    EXPECT_EQ(output_->buffer(0).size(), c.size);
    if (c.bpp == 4) {
      // Alpha comes first in each pixel. An alpha left unwritten would still hold the sentinel,
      // 90.
      EXPECT_EQ(p[(150 * 640 + 160) * 4], 255) << "alpha";
    }
  }
}

TEST_F(PresentStepTest, Yuy2IsLetterBoxedTopRowFirst) {
  TestVideo video(1280, 720);
  ASSERT_TRUE(video.ok());
  Prepare(640, 480, kOutputYuy2);
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
  Present();
  const uint8_t* p = Pixels(0);
  const size_t row_bytes = 640 * 2;
  EXPECT_TRUE(IsSentinel(p, 0, 60 * row_bytes));
  EXPECT_TRUE(IsSentinel(p, 420 * row_bytes, 60 * row_bytes));
  // Y0 U Y1 V at an even column of each quadrant.
  struct Probe {
    int x, row;
    Yuv want;
  };
  for (const Probe& probe : {Probe{160, 150, kRedYuv}, Probe{480, 150, kGreenYuv},
                             Probe{160, 330, kBlueYuv}, Probe{480, 330, kWhiteYuv}}) {
    // Two neighbouring pixels share four bytes, and a group starts only at an even column; from an
    // odd one, q[1] and q[3] would trade U and V.
    const uint8_t* q = p + probe.row * row_bytes + probe.x * 2;
    // The values are compared as YUV, without a conversion to RGB in the test, so a margin of 12
    // does instead of kTolerance.
    EXPECT_NEAR(q[0], probe.want.y, 12) << probe.x << "," << probe.row;
    EXPECT_NEAR(q[1], probe.want.u, 12) << probe.x << "," << probe.row;
    EXPECT_NEAR(q[2], probe.want.y, 12) << probe.x << "," << probe.row;
    EXPECT_NEAR(q[3], probe.want.v, 12) << probe.x << "," << probe.row;
  }
  EXPECT_EQ(output_->buffer(0).size(), 640u * 480 * 2);
}

TEST_F(PresentStepTest, Yuy2PillarBoxStartsOnAPixelPair) {
  // 1274 wide: the centred 400 columns would start at the odd column 437 and swap U and V.
  TestVideo video(720, 1280);
  ASSERT_TRUE(video.ok());
  Prepare(1274, 720, kOutputYuy2);
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
  Present();
  const uint8_t* row = Pixels(0) + 180 * 1274 * 2;
  // The start is 436, one below the centred 437, so the bars are uneven: 436 columns on the left
  // and 1274 - 836 = 438 on the right.
  EXPECT_TRUE(IsSentinel(row, 0, 436 * 2));
  // These two bytes are Y and U of the first picture pixel. Red's U is 90, the sentinel's own
  // value, so it is Y, near 81, that shows the pixel was written.
  EXPECT_FALSE(IsSentinel(row, 436 * 2, 2));
  EXPECT_TRUE(IsSentinel(row, 836 * 2, (1274 - 836) * 2));
  // Column 500 is 64 columns into the picture and even, so U is at byte 1 and V at byte 3. Swapped
  // chroma would read 240 and 90 and fail both checks.
  const uint8_t* pair = row + 500 * 2;  // red quadrant
  EXPECT_NEAR(pair[1], kRedYuv.u, 12);
  EXPECT_NEAR(pair[3], kRedYuv.v, 12);
}

TEST_F(PresentStepTest, I420IsAlwaysStretched) {
  TestVideo video(1280, 720);
  ASSERT_TRUE(video.ok());
  Prepare(640, 480, kOutputI420);
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
  Present();
  const uint8_t* p = Pixels(0);
  const size_t y_plane = 640 * 480;
  const uint8_t* u = p + y_plane;
  // The planes follow each other: Y takes 307200 bytes, U starts there and V starts 76800 later,
  // at 384000.
  const uint8_t* v = p + y_plane * 5 / 4;
  struct Probe {
    int x, y;
    Yuv want;
  };
  // Quadrant corners reach the output's corners: no bars.
  for (const Probe& probe : {Probe{2, 2, kRedYuv}, Probe{637, 2, kGreenYuv},
                             Probe{2, 477, kBlueYuv}, Probe{637, 477, kWhiteYuv}}) {
    // Bars would leave the sentinel in rows 2 and 477. Its value of 90 is more than 12 away from
    // each V wanted here, so the V check would catch them.
    EXPECT_NEAR(p[probe.y * 640 + probe.x], probe.want.y, 12) << probe.x << "," << probe.y;
    EXPECT_NEAR(u[probe.y / 2 * 320 + probe.x / 2], probe.want.u, 12) << probe.x << "," << probe.y;
    EXPECT_NEAR(v[probe.y / 2 * 320 + probe.x / 2], probe.want.v, 12) << probe.x << "," << probe.y;
  }
  EXPECT_EQ(output_->buffer(0).size(), 640u * 480 * 3 / 2);
  // The picture ends at 460800 bytes; the sentinel beyond it shows that no plane ran over.
  EXPECT_TRUE(IsSentinel(p, y_plane * 3 / 2, 4096));
}

TEST_F(PresentStepTest, SmallerTagIsPresentedFirstAndBuffersAlternate) {
  TestVideo video(640, 480);
  ASSERT_TRUE(video.ok());
  Prepare(640, 480, kOutputRgb24);
  // The newer tag is decoded first and takes pool picture 0, so choosing by pool position or
  // decoding order would present the wrong one.
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 2.0f));
  ASSERT_TRUE(video.DecodeInto(pool_, SolidBlue, 1.0f));

  Present();  // the blue picture, tag 1
  EXPECT_EQ(output_->buffer(0).time(), 1.0f);
  EXPECT_TRUE(Near(Bgr24At(Pixels(0), 640, 100, 100), kBlue));
  EXPECT_EQ(pool_.state(0), FramePool::kReady);  // the newer one waits for the next call
  EXPECT_EQ(pool_.state(1), FramePool::kFree);

  Present();  // buffer 0 is still unconsumed: buffer 1 takes tag 2
  EXPECT_EQ(output_->buffer(1).time(), 2.0f);
  EXPECT_EQ(output_->buffer(1).ready(), 1u);
  EXPECT_TRUE(Near(Bgr24At(Pixels(1), 640, 100, 100), kRed));
  EXPECT_TRUE(Near(Bgr24At(Pixels(0), 640, 100, 100), kBlue));

  // Both unconsumed: the older buffer (time 1) is overwritten.
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 3.0f));
  Present();
  EXPECT_EQ(output_->buffer(0).time(), 3.0f);
  EXPECT_EQ(output_->buffer(1).time(), 2.0f);
  EXPECT_TRUE(Near(Bgr24At(Pixels(0), 640, 100, 100), kRed));
}

// Once a format's converter is set up (its first picture), presenting allocates nothing: not
// in the conversion (libyuv or swscale), the fit, the channel, nor the preview image.
TEST_F(PresentStepTest, PresentingAllocatesNothingOnceAFormatIsSetUp) {
  if (!test_support::kAllocationsCountable) {
    GTEST_SKIP() << "allocations are not countable under ThreadSanitizer; the plain and "
                    "AddressSanitizer builds run this test";
  }
  struct Case {
    uint32_t format;
    int32_t width, height;
    bool preview;
  };
  // The later cases return to formats already used, at other sizes. Each case still gets its own
  // uncounted first round, because a new size needs setting up too.
  const Case cases[] = {{kOutputYuy2, 320, 240, false},  {kOutputI420, 320, 240, false},
                        {kOutputRgb24, 320, -240, false}, {kOutputArgb32, 320, 240, true},
                        {kOutputRgb24, 160, 90, false},   {kOutputYuy2, 200, 150, true},
                        {kOutputI420, 100, 60, false}};
  TestVideo video(320, 240);
  ASSERT_TRUE(video.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    Prepare(c.width, c.height, c.format);
    long allocations = 0;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f + i));  // encoding allocates
      for (int b = 0; b < 2; ++b) output_->buffer(b).set_ready(0);      // the consumer took both
      test_support::TakeAllocationCount();
      // Taking the count first discards what encoding and decoding added. Round 0 sets up the
      // converter and is not counted; the three after it must add nothing.
      test_support::CountAllocations(i > 0);
      // There is no host here, because RecordingHost grows a vector and its allocations would be
      // counted.
      step_.Present(false, pool_, *output_, c.preview, nullptr, timing_);
      test_support::CountAllocations(false);
      allocations += test_support::TakeAllocationCount();
      // A preview that is still marked ready is not replaced, so without this the later rounds
      // would skip the preview copy and measure less.
      ProcessPreviewImage().ready.store(false);  // the renderer took it
    }
    EXPECT_EQ(allocations, 0);
    // Both flags are cleared before each Present, so a sum of 1 shows that the last round really
    // wrote a picture and that zero allocations does not come from doing nothing.
    EXPECT_EQ(output_->buffer(0).ready() + output_->buffer(1).ready(), 1u);
  }
}

TEST_F(PresentStepTest, NothingReadyWritesNothing) {
  Prepare(640, 480, kOutputRgb24);
  Present();
  EXPECT_EQ(output_->buffer(0).ready(), 0u);
  EXPECT_EQ(output_->buffer(1).ready(), 0u);
  // video_active is set in SetUp, so the placeholder does not fill the buffer either.
  EXPECT_TRUE(IsSentinel(Pixels(0), 0, 640 * 480 * 3));
  EXPECT_TRUE(host_.sizes.empty());
}

TEST_F(PresentStepTest, FailedDecodeClearsTheOutput) {
  Prepare(640, 480, kOutputRgb24);
  step_.Present(true, pool_, *output_, false, &host_, timing_);
  // Clear blanks both buffers: RGB24 black.
  EXPECT_EQ(Pixels(0)[0], 0);
  EXPECT_EQ(Pixels(1)[640 * 480 * 3 - 1], 0);
  EXPECT_TRUE(host_.sizes.empty());
}

TEST_F(PresentStepTest, PreviewGetsBgraAndHalves4kPictures) {
  PreviewImage& image = ProcessPreviewImage();
  // The preview image is shared by the whole process. A flag left set would make Present skip it,
  // so the test clears it here and again at its end.
  image.ready.store(false);
  TestVideo video(3840, 2160);
  ASSERT_TRUE(video.ok());
  Prepare(640, 360, kOutputRgb24);
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
  Present(/*preview=*/true);

  ASSERT_TRUE(image.ready.load());
  EXPECT_EQ(image.width, 1920);
  EXPECT_EQ(image.height, 1080);
  auto at = [&](int x, int y) {
    // The preview's bytes are in B, G, R, A order, and its rows are 1920 pixels apart, the halved
    // width.
    const uint8_t* q = image.pixels + (static_cast<size_t>(y) * 1920 + x) * 4;
    return Rgb{q[2], q[1], q[0]};
  };
  EXPECT_TRUE(Near(at(480, 270), kRed));
  EXPECT_TRUE(Near(at(1440, 270), kGreen));
  EXPECT_TRUE(Near(at(480, 810), kBlue));
  EXPECT_TRUE(Near(at(1440, 810), kWhite));
  // Only the preview is halved; the host still hears the full decoded size.
  EXPECT_EQ(host_.sizes.back(), std::make_pair(3840, 2160));

  // While the renderer has not taken it, the preview keeps its picture.
  ASSERT_TRUE(video.DecodeInto(pool_, SolidBlue, 2.0f));
  Present(/*preview=*/true);
  EXPECT_TRUE(Near(at(480, 270), kRed));

  // Taken: without the flag nothing goes in; with it the next picture does.
  image.ready.store(false);
  ASSERT_TRUE(video.DecodeInto(pool_, SolidBlue, 3.0f));
  Present(/*preview=*/false);
  EXPECT_FALSE(image.ready.load());
  ASSERT_TRUE(video.DecodeInto(pool_, SolidBlue, 4.0f));
  Present(/*preview=*/true);
  ASSERT_TRUE(image.ready.load());
  EXPECT_TRUE(Near(at(480, 270), kBlue));
  image.ready.store(false);
}

// H.264 access units of a pattern with a given number of slices a picture, from libx264.
class SlicedEncoder {
 public:
  SlicedEncoder(int w, int h, int slices) : w_(w), h_(h) {
    const std::string params =
        "slices=" + std::to_string(slices) + ":sliced-threads=0:threads=1";
    enc_ = OpenTestEncoder(w, h, params.c_str());
    if (enc_ == nullptr) return;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    frame_->width = w;
    frame_->height = h;
    frame_->format = AV_PIX_FMT_YUV420P;
    ok_ = av_frame_get_buffer(frame_, 0) == 0;
  }
  ~SlicedEncoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&enc_);
  }
  bool ok() const { return ok_; }

  // A picture of the pattern moved right by `shift` columns, so pictures differ.
  std::vector<uint8_t> Encode(Pattern pattern, int shift) {
    av_frame_make_writable(frame_);
    Paint(*frame_, pattern, shift, true);
    frame_->pts = pts_++;
    std::vector<uint8_t> out;
    if (avcodec_send_frame(enc_, frame_) == 0) {
      while (avcodec_receive_packet(enc_, packet_) == 0) {
        out.insert(out.end(), packet_->data, packet_->data + packet_->size);
        av_packet_unref(packet_);
      }
    }
    return out;
  }

 private:
  int w_, h_;
  AVCodecContext* enc_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int64_t pts_ = 0;
  bool ok_ = false;
};

// Plays the camera instance on the engine's decoder: rows go to the present step while a packet
// decodes, then it presents. The same picture is then presented again by a second present step
// that never sees rows (the whole-picture way) into the other buffer, so the two can be compared
// byte for byte.
class TwoWayPresenter : public DecoderListener {
 public:
  struct Result {
    int path = -1;
    bool equal = false;
    uint32_t size = 0;
    float time = 0;
  };

  TwoWayPresenter(FramePool& pool, CameraOutput& output) : pool_(pool), output_(output) {}

  void OnPacketTaken(FrameTag, bool) override {}
  void OnRowsDecoded(const AVFrame& picture, int rows) override {
    band_step_.RowsDecoded(picture, rows, output_);
  }
  void OnRowsRefused(int reason) override { band_step_.RowsRefused(reason); }
  void OnFrameDone(bool failed, FrameTag tag) override {
    Result r;
    AVFrame* picture = nullptr;
    for (int i = 0; i < FramePool::kSlots; ++i) {
      if (pool_.state(i) == FramePool::kReady) picture = pool_.picture(i);
    }
    for (int b = 0; b < 2; ++b) output_.buffer(b).set_ready(0);  // the consumer took both
    band_step_.Present(failed, pool_, output_, false, nullptr, timing_);
    r.path = band_step_.path_counts().last_path;
    const int first = output_.buffer(0).ready() ? 0 : 1;
    if (picture != nullptr && output_.buffer(first).ready()) {
      // The same picture ready again, for the step that converts it whole into the other buffer.
      AVFrame* taken = pool_.Acquire();
      if (taken != picture) {
        AVFrame* other = taken;
        taken = pool_.Acquire();
        pool_.Release(other);
      }
      pool_.MarkReady(taken, tag);
      whole_step_.Present(false, pool_, output_, false, nullptr, timing_);
      const FrameBufferView a = output_.buffer(first), b = output_.buffer(1 - first);
      r.size = a.size();
      r.time = a.time();
      r.equal = taken == picture && b.ready() == 1 && b.size() == a.size() &&
                std::memcmp(a.pixels(), b.pixels(), kCompared) == 0;
    }
    std::lock_guard<std::mutex> hold(lock_);
    results_.push_back(r);
    done_.notify_all();
  }

  // Waits for the result of the n-th picture (from 0).
  bool WaitFor(size_t n, Result* result) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!done_.wait_for(hold, std::chrono::seconds(20), [&] { return results_.size() > n; })) {
      return false;
    }
    *result = results_[n];
    return true;
  }

  // Covers every output laid out here, bars included.
  static constexpr size_t kCompared = 854 * 480 * 4;

 private:
  FramePool& pool_;
  CameraOutput& output_;
  PresentStep band_step_{0};
  PresentStep whole_step_;
  PresentStep::Timing timing_;
  std::mutex lock_;
  std::condition_variable done_;
  std::vector<Result> results_;
};

class BandPresentTest : public PresentStepTest {
 protected:
  void SetUp() override {
    PresentStepTest::SetUp();
    presenter_ = std::make_unique<TwoWayPresenter>(pool_, *output_);
    decoder_ = VideoDecoder::Create(&pool_, presenter_.get(), false);
    ASSERT_NE(decoder_, nullptr);
  }
  void TearDown() override {
    decoder_.reset();
    presenter_.reset();
    PresentStepTest::TearDown();
  }

  // Decodes the packet and returns how its picture was presented.
  TwoWayPresenter::Result Decode(const std::vector<uint8_t>& packet) {
    TwoWayPresenter::Result r;
    const float tag = static_cast<float>(++tags_);
    FrameTag t;
    std::memcpy(&t.bits, &tag, sizeof tag);
    EXPECT_FALSE(packet.empty());
    decoder_->PushPacket(packet.data(), static_cast<uint32_t>(packet.size()), t);
    EXPECT_TRUE(presenter_->WaitFor(tags_ - 1, &r)) << "picture " << tags_;
    EXPECT_EQ(r.time, tag);
    return r;
  }

  std::unique_ptr<TwoWayPresenter> presenter_;
  std::unique_ptr<VideoDecoder> decoder_;
  size_t tags_ = 0;
};

TEST_F(BandPresentTest, BandPicturesEqualWholePicturesInEveryFormat) {
  SlicedEncoder encoder(640, 360, 1);
  ASSERT_TRUE(encoder.ok());
  struct Case {
    const char* name;
    uint32_t format;
    int32_t width, height;
    uint32_t size;
  };
  const Case cases[] = {
      {"YUY2", kOutputYuy2, 640, 360, 640 * 360 * 2},
      {"I420", kOutputI420, 640, 360, 640 * 360 * 3 / 2},
      {"RGB24", kOutputRgb24, 640, 360, 640 * 360 * 3},
      {"RGB24 bottom up", kOutputRgb24, 640, -360, 640 * 360 * 3},
      {"ARGB32", kOutputArgb32, 640, 360, 640 * 360 * 4},
      {"ARGB32 bottom up", kOutputArgb32, 640, -360, 640 * 360 * 4},
      {"RGB24 letter-boxed", kOutputRgb24, 640, 480, 640 * 480 * 3},
      {"YUY2 pillar-boxed", kOutputYuy2, 854, 360, 854 * 360 * 2},
      {"ARGB32 pillar-boxed bottom up", kOutputArgb32, 854, -360, 640 * 360 * 4},
  };
  int shift = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.width, c.height, c.format);
    for (int i = 0; i < 3; ++i) {
      const TwoWayPresenter::Result r = Decode(encoder.Encode(QuadrantColour, shift += 24));
      EXPECT_EQ(r.path, PresentStep::kBands) << i;
      EXPECT_TRUE(r.equal) << i;
      EXPECT_EQ(r.size, c.size) << i;
    }
  }
}

TEST_F(BandPresentTest, StreamSwitchingSizeOrSlicesGivesWholeCorrectPictures) {
  SlicedEncoder one(640, 360, 1), four(640, 360, 4), small(320, 180, 1);
  ASSERT_TRUE(one.ok() && four.ok() && small.ok());
  struct Step {
    SlicedEncoder* encoder;
    int32_t output_width, output_height;
    int path;
  };
  const Step steps[] = {
      {&one, 640, 360, PresentStep::kBands},
      {&four, 640, 360, DecoderListener::kRowsSlices},
      {&one, 640, 360, PresentStep::kBands},
      {&small, 640, 360, PresentStep::kScaled},
      {&small, 320, 180, PresentStep::kBands},
      {&one, 320, 180, PresentStep::kScaled},
      {&four, 640, 360, DecoderListener::kRowsSlices},
      {&one, 640, 360, PresentStep::kBands},
  };
  int shift = 0;
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n++);
    if (output_->format() != kOutputRgb24 || output_->width() != step.output_width) {
      Prepare(step.output_width, step.output_height, kOutputRgb24);
    }
    for (int i = 0; i < 2; ++i) {
      const TwoWayPresenter::Result r = Decode(step.encoder->Encode(QuadrantColour, shift += 16));
      EXPECT_EQ(r.path, step.path) << i;
      EXPECT_TRUE(r.equal) << i;
      EXPECT_EQ(r.size, static_cast<uint32_t>(step.output_width * step.output_height * 3)) << i;
    }
  }
}

// At the engine's own threshold a 1280x720 picture is converted whole once decoded, a larger
// one band by band.
TEST_F(PresentStepTest, PicturesUpTo720pAreConvertedWholeLargerOnesByBands) {
  for (const auto& [w, h, path] : {std::tuple{1280, 720, PresentStep::kSmall},
                                   std::tuple{1920, 1080, PresentStep::kBands}}) {
    SCOPED_TRACE(w);
    PresentStep step;
    TestVideo video(w, h);
    ASSERT_TRUE(video.ok());
    Prepare(w, h, kOutputRgb24);
    ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
    const AVFrame* picture = pool_.state(0) == FramePool::kReady ? pool_.picture(0) : pool_.picture(1);
    step.RowsDecoded(*picture, h, *output_);
    step.Present(false, pool_, *output_, false, &host_, timing_);
    EXPECT_EQ(step.path_counts().last_path, path);
    EXPECT_EQ(output_->buffer(0).ready() + output_->buffer(1).ready(), 1u);
    EXPECT_TRUE(Near(Bgr24At(Pixels(output_->buffer(0).ready() ? 0 : 1), w, w / 4, h / 4), kRed));
  }
}

// A Clear while the rows are being converted: the buffer being written is blanked once its rows
// are done, and the picture is converted again, whole, and published between black bars.
TEST_F(PresentStepTest, ClearWhileConvertingByRowsPublishesAWholePicture) {
  TestVideo video(640, 360);
  ASSERT_TRUE(video.ok());
  Prepare(640, 480, kOutputRgb24);  // letter-boxed: 60 rows of bars above and below
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
  const AVFrame* picture = pool_.state(0) == FramePool::kReady ? pool_.picture(0) : pool_.picture(1);
  step_.RowsDecoded(*picture, 200, *output_);
  output_->Clear();
  step_.RowsDecoded(*picture, 360, *output_);
  Present();
  EXPECT_EQ(step_.path_counts().last_path, PresentStep::kChanged);
  for (int i = 0; i < 2; ++i) {
    const uint8_t* p = Pixels(i);
    EXPECT_EQ(p[0], 0) << i;
    EXPECT_EQ(p[479 * 640 * 3], 0) << i;
  }
  FrameBufferView b = output_->buffer(0);
  ASSERT_EQ(b.ready(), 1u);
  EXPECT_EQ(b.time(), 1.0f);
  EXPECT_TRUE(Near(Bgr24At(Pixels(0), 640, 100, 60 + 300), kBlue));
  EXPECT_TRUE(Near(Bgr24At(Pixels(0), 640, 600, 60 + 10), kGreen));
}

// Without a channel the picture goes into a staging buffer that the pump hands to the device.
class DevicePresentTest : public output_test::OutputTest {
 protected:
  static constexpr uint32_t kDeviceSlot = 0;  // slot 0's output discovers the devices

  void StartDevice(uint32_t active) {
    CameraDeviceConfig config;
    config.slot = kDeviceSlot;
    config.format_flag = 0;  // RGB24
    config.active = active;
    device_ = CameraDeviceDouble::Start(config);
    ASSERT_NE(device_, nullptr);
    output_ = std::make_unique<CameraOutput>(kDeviceSlot, &listener_);
    // It is set before Open, so nothing that Open starts can find it unset and send a placeholder.
    output_->video_active = true;  // no placeholder pictures
    ASSERT_EQ(output_->Open(), CameraOutput::kOk);
    ASSERT_TRUE(output_->has_device());
    ASSERT_EQ(output_->width(), 640);
    ASSERT_EQ(output_->height(), 360);
    ASSERT_EQ(output_->format(), kOutputRgb24);
  }
  void TearDown() override {
    // The output goes before the device, as it may still be handing pictures to it.
    output_.reset();
    device_.reset();
    OutputTest::TearDown();
  }
  void Present() { step_.Present(false, pool_, *output_, false, &host_, timing_); }

  std::unique_ptr<CameraDeviceDouble> device_;
  std::unique_ptr<CameraOutput> output_;
  FramePool pool_;
  PresentStep step_;
  PresentStep::Timing timing_;
  RecordingHost host_;
};

TEST_F(DevicePresentTest, PictureReachesTheDeviceThroughStaging) {
  StartDevice(/*active=*/1);
  TestVideo video(1280, 720);
  ASSERT_TRUE(video.ok());
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
  Present();
  // The hand-over to the device is not finished when Present returns, so the picture must be
  // waited for before it is read.
  ASSERT_TRUE(device_->WaitForPictures(1, 5000));
  const std::vector<uint8_t> picture = device_->last_picture();
  ASSERT_EQ(picture.size(), 640u * 360 * 3);
  EXPECT_TRUE(Near(Bgr24At(picture.data(), 640, 160, 90), kRed));
  EXPECT_TRUE(Near(Bgr24At(picture.data(), 640, 480, 270), kWhite));
}

TEST_F(DevicePresentTest, BothStagingBuffersUnconsumedDropsTheNewPicture) {
  StartDevice(/*active=*/0);  // no reader: the pump leaves the staging buffers alone
  TestVideo video(640, 360);
  ASSERT_TRUE(video.ok());
  for (float tag : {1.0f, 2.0f, 3.0f}) {
    ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, tag));
    Present();
  }
  // A channel's older buffer would be overwritten at this point, as
  // SmallerTagIsPresentedFirstAndBuffersAlternate shows. Staging keeps tags 1 and 2 and drops tag
  // 3, yet its pool picture is still freed.
  EXPECT_EQ(output_->buffer(0).time(), 1.0f);
  EXPECT_EQ(output_->buffer(1).time(), 2.0f);
  EXPECT_EQ(pool_.state(0), FramePool::kFree);
  EXPECT_EQ(pool_.state(1), FramePool::kFree);
  EXPECT_EQ(host_.sizes.size(), 3u);  // reported even when not written
}

TEST_F(DevicePresentTest, FormatLockHeldTooLongDropsThePicture) {
  StartDevice(/*active=*/0);
  TestVideo video(640, 360);
  ASSERT_TRUE(video.ok());
  ASSERT_TRUE(video.DecodeInto(pool_, QuadrantColour, 1.0f));
  // Reading the diagnostic here clears earlier ones, so the check at the end sees only what this
  // Present reported.
  TakeDiagnostic();

  // Another holder of the format lock (the camera source, in real life) keeps it.
  std::promise<void> locked, done;
  std::thread holder([&] {
    if (output_->LockFormat(1000)) {
      // This is signalled only once the lock is held, so Present is certain to meet a taken lock.
      // The holder then keeps it until done is set.
      locked.set_value();
      done.get_future().wait();
      output_->UnlockFormat();
    }
  });
  ASSERT_EQ(locked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The lock is released only after this call returns, so Present must give up waiting by itself;
  // an unlimited wait would hang the test.
  Present();
  done.set_value();
  holder.join();

  EXPECT_EQ(TakeDiagnostic(), "we:s:603");
  EXPECT_EQ(output_->buffer(0).ready(), 0u);
  EXPECT_EQ(output_->buffer(1).ready(), 0u);
  // A dropped picture goes back to the pool all the same; otherwise repeated lock time-outs would
  // use up its pictures.
  EXPECT_EQ(pool_.state(0), FramePool::kFree);
}

}  // namespace
