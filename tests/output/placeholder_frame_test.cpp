// The placeholder and blank frames drawn into a channel created the way a camera source does.
#include "engine/output/placeholder_frame.h"

#include <algorithm>
#include <cmath>

#include "engine/output/gif_decoder.h"
#include "engine/resources/engine_resources.h"
#include "tests/output/camera_output_fixture.h"

namespace output_test {
namespace {

class PlaceholderTest : public OutputTest {
 protected:
  // An output attached to a fresh channel of slot 0 with this format. The channel is not in
  // use, so the pump stays idle and the test draws by itself.
  void OpenWith(int32_t width, int32_t height, uint32_t format) {
    channel_ = std::make_unique<TestChannel>(0);
    channel_->Request(width, height, 30.0f, format);
    output_ = std::make_unique<CameraOutput>(0, &listener_);
    ASSERT_EQ(output_->Open(), CameraOutput::kOk);
    ASSERT_EQ(output_->format(), format);
  }
  // Switches the open output to another size or format, as a consumer's request would.
  void UseFormat(int32_t width, int32_t height, uint32_t format) {
    channel_->Request(width, height, 30.0f, format);
    output_->ApplyFormat(30.0f, width, height, format);
    ASSERT_EQ(output_->format(), format);
    ASSERT_EQ(output_->height(), height);
  }
  void TearDown() override {
    output_.reset();
    channel_.reset();
    OutputTest::TearDown();
  }
  // The pixels of the channel buffer written last.
  const uint8_t* Latest() const {
    return output_->buffer(output_->buffer(1).time() > output_->buffer(0).time() ? 1 : 0).pixels();
  }
  float LatestTime() const { return std::max(output_->buffer(0).time(), output_->buffer(1).time()); }

  std::unique_ptr<TestChannel> channel_;
  std::unique_ptr<CameraOutput> output_;
};

int Luma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }

// The picture as luma per pixel, top row first, whatever the format and row order.
std::vector<int> LumaPicture(const uint8_t* p, int W, int H, uint32_t format) {
  const int A = std::abs(H);
  std::vector<int> y(static_cast<size_t>(W) * A);
  for (int row = 0; row < A; ++row) {
    const int stored = (format == kOutputRgb24 || format == kOutputArgb32) && H < 0 ? A - 1 - row : row;
    for (int x = 0; x < W; ++x) {
      int& out = y[static_cast<size_t>(row) * W + x];
      switch (format) {
        case kOutputRgb24: {
          const uint8_t* px = p + (static_cast<size_t>(stored) * W + x) * 3;
          out = Luma(px[2], px[1], px[0]);
          break;
        }
        case kOutputArgb32: {
          const uint8_t* px = p + (static_cast<size_t>(stored) * W + x) * 4;
          out = px[0] == 255 ? Luma(px[1], px[2], px[3]) : -1;
          break;
        }
        case kOutputYuy2: out = p[(static_cast<size_t>(stored) * W + x) * 2]; break;
        default: out = p[static_cast<size_t>(stored) * W + x]; break;
      }
    }
  }
  return y;
}

// Which picture frame sits at (left, top), by mean luma difference; -1 when none is close.
int MatchFrame(const std::vector<int>& y, int W, const std::vector<PlaceholderFrame>& frames, int left, int top) {
  int best = -1;
  double best_error = 4.0;
  for (size_t n = 0; n < frames.size(); ++n) {
    const PlaceholderFrame& f = frames[n];
    double error = 0;
    for (int r = 0; r < f.height; ++r) {
      for (int c = 0; c < f.width; ++c) {
        const uint8_t* px = &f.pixels[static_cast<size_t>(r) * f.pitch + c * 4];
        error += std::abs(y[static_cast<size_t>(top + r) * W + left + c] - Luma(px[2], px[1], px[0]));
      }
    }
    error /= f.width * f.height;
    if (error < best_error) best_error = error, best = static_cast<int>(n);
  }
  return best;
}

TEST_F(PlaceholderTest, PictureComesFromTheLibraryAsBlueGreenRedFrames) {
  OpenWith(640, 360, kOutputRgb24);
  const std::vector<PlaceholderFrame>& frames = output_->placeholder().frames;
  ASSERT_EQ(frames.size(), 17u);
  const EngineResource gif = FindEngineResource(kPlaceholderPictureResource);
  const std::vector<GifFrame> decoded = DecodeGif(gif.data, gif.size);
  ASSERT_EQ(decoded.size(), 17u);
  for (size_t n = 0; n < frames.size(); ++n) {
    EXPECT_EQ(frames[n].width, 132);
    EXPECT_EQ(frames[n].height, 86);
    EXPECT_EQ(frames[n].pitch, 132 * 4);
    EXPECT_EQ(frames[n].display_end_ms, 100 * static_cast<int>(n + 1));
    for (size_t i = 0; i < frames[n].pixels.size(); i += 4) {
      ASSERT_EQ(frames[n].pixels[i], decoded[n].pixels[i + 2]);
      ASSERT_EQ(frames[n].pixels[i + 2], decoded[n].pixels[i]);
      ASSERT_EQ(frames[n].pixels[i + 3], 255);  // the artwork is opaque everywhere
    }
  }
}

// 640 x 360: the picture at (320 - w/2, 80), the text in rows 180 to 229, black elsewhere; one
// frame further per drawing, so the 18th drawing shows the first one's frame again.
TEST_F(PlaceholderTest, LayoutAndFrameSequenceAt640x360) {
  OpenWith(640, 360, kOutputRgb24);
  const auto& frames = output_->placeholder().frames;
  const int left = 320 - 132 / 2, top = 80;
  std::vector<int> shown;
  for (int k = 0; k < 18; ++k) {
    DrawPlaceholderPicture(*output_);
    const std::vector<int> y = LumaPicture(Latest(), 640, 360, kOutputRgb24);
    shown.push_back(MatchFrame(y, 640, frames, left, top));
    ASSERT_GE(shown.back(), 0) << "drawing " << k;
    if (k > 0) {
      EXPECT_EQ(shown[k], (shown[k - 1] + 1) % 17);
    }
    if (k != 0) continue;
    int text_left = 640, text_right = -1;
    for (int row = 0; row < 360; ++row) {
      for (int x = 0; x < 640; ++x) {
        const bool in_picture = x >= left && x < left + 132 && row >= top && row < top + 86;
        const int v = y[static_cast<size_t>(row) * 640 + x];
        if (in_picture || v <= 16) continue;
        ASSERT_TRUE(row >= 180 && row < 230) << x << "," << row;
        if (v >= Luma(250, 250, 250) - 1) text_left = std::min(text_left, x), text_right = std::max(text_right, x);
      }
    }
    ASSERT_GE(text_right, 0) << "no text drawn";
    EXPECT_NEAR((text_left + text_right) / 2.0, 320, 3);  // centred
    EXPECT_GT(text_right - text_left, 100);
  }
  EXPECT_EQ(shown[17], shown[0]);
}

// Every format gets the placeholder in its own layout and row order.
TEST_F(PlaceholderTest, EachFormatCarriesThePictureTopRowFirstOrAsItsHeightSays) {
  struct Case {
    int32_t height;
    uint32_t format;
    uint32_t bytes_per_pixel_x2;
  } cases[] = {{-360, kOutputRgb24, 6}, {360, kOutputYuy2, 4}, {360, kOutputI420, 3},
               {360, kOutputArgb32, 8}, {-360, kOutputArgb32, 8}};
  OpenWith(640, 360, kOutputRgb24);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " height " << c.height);
    UseFormat(640, c.height, c.format);
    DrawPlaceholderPicture(*output_);
    const std::vector<int> y = LumaPicture(Latest(), 640, c.height, c.format);
    EXPECT_GE(MatchFrame(y, 640, output_->placeholder().frames, 254, 80), 0);
    for (int x = 0; x < 640; ++x) ASSERT_NEAR(y[x], 16, 1) << "top row " << x;       // black
    int bright_rows = 0;
    for (int row = 180; row < 230; ++row) {
      bright_rows += std::any_of(y.begin() + row * 640, y.begin() + (row + 1) * 640, [](int v) { return v > 200; });
    }
    EXPECT_GT(bright_rows, 5) << "text";
    if (c.format == kOutputYuy2 || c.format == kOutputI420) {  // black has neutral chroma
      const uint8_t* p = Latest();
      EXPECT_NEAR(c.format == kOutputYuy2 ? p[1] : p[640 * 360], 128, 1);
    }
  }
}

TEST_F(PlaceholderTest, BlankFrameOnceAndPlaceholderAgainWhenTurnedOff) {
  struct Case {
    int32_t height;
    uint32_t format;
    std::vector<uint8_t> first_bytes;
    size_t size;
  } cases[] = {
      {360, kOutputRgb24, {0x00, 0xB1, 0x40, 0x00, 0xB1, 0x40}, 640 * 360 * 3},
      {360, kOutputYuy2, {0x6F, 0x65, 0x6F, 0x30}, 640 * 360 * 2},
      {360, kOutputI420, {0x6F, 0x6F}, 640 * 360},
      {-360, kOutputArgb32, {0xFF, 0x40, 0xB1, 0x00, 0xFF, 0x40, 0xB1, 0x00}, 640 * 360 * 4},
  };
  OpenWith(640, 360, kOutputRgb24);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format);
    UseFormat(640, c.height, c.format);
    output_->blank = true;
    output_->PumpOnce();
    const float written = LatestTime();
    ASSERT_GT(written, 0.0f);
    const uint8_t* p = Latest();
    const size_t n = c.first_bytes.size();
    EXPECT_EQ(std::vector<uint8_t>(p, p + n), c.first_bytes);
    EXPECT_EQ(std::vector<uint8_t>(p + c.size - n, p + c.size), c.first_bytes);  // up to the end
    if (c.format == kOutputI420) {
      EXPECT_EQ(p[640 * 360], 0x65);
      EXPECT_EQ(p[640 * 360 * 5 / 4], 0x30);
    }
    output_->PumpOnce();
    EXPECT_EQ(LatestTime(), written) << "written once";
    output_->blank = false;
    output_->PumpOnce();
    EXPECT_GT(LatestTime(), written);
    EXPECT_NE(std::vector<uint8_t>(Latest(), Latest() + n), c.first_bytes) << "placeholder again";
  }
}

// A consumer's new size is applied when the blank frame is handed over, which clears the
// buffers: the next pass writes the blank frame again at the new size.
TEST_F(PlaceholderTest, BlankFrameIsWrittenAgainAfterTheConsumerChangesTheSize) {
  OpenWith(640, 360, kOutputRgb24);
  output_->blank = true;
  channel_->Request(320, 240, 30.0f, kOutputRgb24);
  output_->PumpOnce();
  ASSERT_EQ(output_->width(), 320);
  ASSERT_EQ(LatestTime(), 0.0f);  // cleared
  output_->PumpOnce();
  ASSERT_GT(LatestTime(), 0.0f);
  const uint8_t* p = Latest();
  EXPECT_EQ(std::vector<uint8_t>(p, p + 3), (std::vector<uint8_t>{0x00, 0xB1, 0x40}));
  EXPECT_EQ(p[320 * 240 * 3 - 1], 0x40);
}

TEST(PlaceholderPacingTest, SleepsOutTheRestOfTheTenthOfASecond) {
  struct Case {
    double now, last;
    int wait_ms;
  } cases[] = {
      {10.0, 9.9375, 37},    // 62.5 ms since the last one
      {10.0, 10.0, 100},     // drawn again at once
      {10.0, 9.8, 0},        // late already
      {10.0, 9.90234375, 2}, // 2.34 ms left
      {10.0, 9.900390625, 0},  // 0.39 ms left: not worth a sleep
      {0.03125, 0.0, 68},    // the first placeholder of the process
  };
  for (const Case& c : cases) EXPECT_EQ(PlaceholderWaitMs(c.now, c.last), c.wait_ms) << c.now << " " << c.last;
}

}  // namespace
}  // namespace output_test
