// The GIF decoder against files written by Pillow's encoder and hand-made byte sequences.
#include "engine/output/gif_decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& name) {
  std::ifstream in(std::string(ZELVO_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Expected RGB pictures (3 bytes per pixel) against a decoded frame, which must be opaque.
void ExpectPicture(const GifFrame& frame, const uint8_t* rgb, const std::string& what) {
  const size_t n = static_cast<size_t>(frame.width) * frame.height;
  ASSERT_EQ(frame.pixels.size(), n * 4) << what;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &frame.pixels[i * 4];
    ASSERT_TRUE(p[0] == rgb[i * 3] && p[1] == rgb[i * 3 + 1] && p[2] == rgb[i * 3 + 2] && p[3] == 255)
        << what << ": pixel " << i % frame.width << "," << i / frame.width;
  }
}

TEST(GifDecoderTest, PillowAnimationWithPartialImagesComposesToWhatWasDrawn) {
  const Bytes gif = ReadFile("pil_animation.gif");
  const Bytes rgb = ReadFile("pil_animation.rgb");
  const std::vector<GifFrame> frames = DecodeGif(gif.data(), gif.size());
  ASSERT_EQ(frames.size(), 3u);
  const int delays[] = {50, 120, 200};
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 40);
    EXPECT_EQ(frames[i].height, 24);
    EXPECT_EQ(frames[i].delay_ms, delays[i]);
    ExpectPicture(frames[i], rgb.data() + i * 40 * 24 * 3, "frame " + std::to_string(i));
  }
}

// 255 colours of noise fill the 4096-entry table (12-bit codes, clear codes from the encoder);
// the interlaced file holds the same picture.
TEST(GifDecoderTest, PillowNoiseInOrderAndInterlacedGiveTheSameRows) {
  const Bytes rgb = ReadFile("pil_noise.rgb");
  for (const char* name : {"pil_noise.gif", "pil_noise_interlaced.gif"}) {
    const Bytes gif = ReadFile(name);
    const std::vector<GifFrame> frames = DecodeGif(gif.data(), gif.size());
    ASSERT_EQ(frames.size(), 1u) << name;
    EXPECT_EQ(frames[0].width, 96);
    EXPECT_EQ(frames[0].height, 64);
    ExpectPicture(frames[0], rgb.data(), name);
  }
}

TEST(GifDecoderTest, EveryTruncationKeepsTheEarlierFramesUnharmed) {
  const Bytes gif = ReadFile("pil_animation.gif");
  const Bytes rgb = ReadFile("pil_animation.rgb");
  for (size_t cut = 0; cut < gif.size(); ++cut) {
    const std::vector<GifFrame> frames = DecodeGif(gif.data(), cut);
    ASSERT_LE(frames.size(), 3u);
    // The last frame may hold an image cut short; every one before it is whole.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      ExpectPicture(frames[i], rgb.data() + i * 40 * 24 * 3,
                    "cut " + std::to_string(cut) + " frame " + std::to_string(i));
    }
  }
}

// ---- Hand-made files ----

struct Rgb {
  uint8_t r, g, b;
};

// Image data with every index as its own code: a clear code comes before the table would grow
// the code size, so all codes are minimum + 1 bits.
Bytes LiteralLzw(const Bytes& indices, int minimum, bool end_code = true) {
  const int clear = 1 << minimum, bits = minimum + 1;
  Bytes out;
  uint32_t acc = 0;
  int count = 0;
  auto put = [&](int code) {
    acc |= static_cast<uint32_t>(code) << count;
    for (count += bits; count >= 8; count -= 8, acc >>= 8) out.push_back(static_cast<uint8_t>(acc));
  };
  put(clear);
  int since_clear = 0;
  for (uint8_t i : indices) {
    if (since_clear == clear - 2) {
      put(clear);
      since_clear = 0;
    }
    put(i);
    ++since_clear;
  }
  if (end_code) put(clear + 1);
  if (count > 0) out.push_back(static_cast<uint8_t>(acc));
  return out;
}

class GifBuilder {
 public:
  GifBuilder(int width, int height, const std::vector<Rgb>& global, int background = 0) {
    bytes = {'G', 'I', 'F', '8', '9', 'a'};
    U16(width);
    U16(height);
    bytes.push_back(global.empty() ? 0 : static_cast<uint8_t>(0x80 | SizeField(global.size())));
    bytes.push_back(static_cast<uint8_t>(background));
    bytes.push_back(0);
    Table(global);
  }
  GifBuilder& Control(int disposal, int delay, int transparent, int length = 4) {
    bytes.insert(bytes.end(), {0x21, 0xF9, static_cast<uint8_t>(length),
                               static_cast<uint8_t>(disposal << 2), static_cast<uint8_t>(delay),
                               static_cast<uint8_t>(delay >> 8), static_cast<uint8_t>(transparent)});
    for (int i = 4; i < length; ++i) bytes.push_back(0);
    bytes.push_back(0);
    return *this;
  }
  GifBuilder& Image(int left, int top, int width, int height, const Bytes& indices,
                    const std::vector<Rgb>& local = {}, int minimum = 2, bool end_code = true) {
    return RawImage(left, top, width, height, LiteralLzw(indices, minimum, end_code), local, minimum);
  }
  GifBuilder& RawImage(int left, int top, int width, int height, const Bytes& data,
                       const std::vector<Rgb>& local, int minimum) {
    bytes.push_back(0x2C);
    U16(left);
    U16(top);
    U16(width);
    U16(height);
    bytes.push_back(local.empty() ? 0 : static_cast<uint8_t>(0x80 | SizeField(local.size())));
    Table(local);
    bytes.push_back(static_cast<uint8_t>(minimum));
    for (size_t i = 0; i < data.size(); i += 255) {
      const size_t n = std::min<size_t>(255, data.size() - i);
      bytes.push_back(static_cast<uint8_t>(n));
      bytes.insert(bytes.end(), data.begin() + i, data.begin() + i + n);
    }
    bytes.push_back(0);
    return *this;
  }
  std::vector<GifFrame> Decode() {
    bytes.push_back(0x3B);
    return DecodeGif(bytes.data(), bytes.size());
  }

  Bytes bytes;

 private:
  static int SizeField(size_t count) {
    int n = 0;
    while ((2u << n) < count) ++n;
    return n;
  }
  void Table(const std::vector<Rgb>& table) {
    if (table.empty()) return;
    const size_t count = 2u << SizeField(table.size());
    for (size_t i = 0; i < count; ++i) {
      const Rgb c = i < table.size() ? table[i] : Rgb{0, 0, 0};
      bytes.insert(bytes.end(), {c.r, c.g, c.b});
    }
  }
  void U16(int v) { bytes.insert(bytes.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
};

const std::vector<Rgb> kPalette = {{10, 10, 10}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}};

// Pixel (x, y) of a frame as r, g, b, a.
std::vector<uint8_t> Pixel(const GifFrame& f, int x, int y) {
  const uint8_t* p = &f.pixels[(static_cast<size_t>(y) * f.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
const std::vector<uint8_t> kRed = {200, 0, 0, 255}, kGreen = {0, 200, 0, 255},
                           kBlue = {0, 0, 200, 255}, kIndex0 = {10, 10, 10, 255},
                           kEmpty = {0, 0, 0, 0};

TEST(GifDecoderTest, IndexZeroIsTransparentUntilAControlExtensionAndFramesLast100Ms) {
  std::vector<GifFrame> frames = GifBuilder(2, 2, kPalette)
                                     .Image(0, 0, 2, 2, {1, 1, 1, 1})
                                     .Image(0, 0, 2, 2, {0, 2, 0, 2})
                                     .Decode();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].delay_ms, 100);
  EXPECT_EQ(frames[1].delay_ms, 100);
  EXPECT_EQ(Pixel(frames[1], 0, 0), kRed);  // index 0 kept the earlier pixel
  EXPECT_EQ(Pixel(frames[1], 1, 0), kGreen);
  EXPECT_EQ(Pixel(frames[0], 1, 0), kRed);  // the earlier frame is a copy
}

TEST(GifDecoderTest, ControlStateStaysButItsDelayCountsOnlyForTheNextImage) {
  std::vector<GifFrame> frames = GifBuilder(2, 1, kPalette)
                                     .Image(0, 0, 2, 1, {1, 1})
                                     .Control(1, 7, 3)
                                     .Image(0, 0, 2, 1, {0, 3})
                                     .Image(0, 0, 2, 1, {2, 3})
                                     .Control(1, 9, 2, 5)  // not 4 bytes long: ignored
                                     .Image(0, 0, 2, 1, {2, 1})
                                     .Decode();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].delay_ms, 70);
  EXPECT_EQ(frames[2].delay_ms, 100);
  EXPECT_EQ(frames[3].delay_ms, 100);
  EXPECT_EQ(Pixel(frames[1], 0, 0), kIndex0);  // 0 is an ordinary colour now
  EXPECT_EQ(Pixel(frames[1], 1, 0), kRed);     // index 3 transparent
  EXPECT_EQ(Pixel(frames[2], 0, 0), kGreen);
  EXPECT_EQ(Pixel(frames[2], 1, 0), kRed);     // still transparent
  EXPECT_EQ(Pixel(frames[3], 0, 0), kGreen);   // the 5-byte extension set nothing
}

TEST(GifDecoderTest, DisposalTwoPutsTheBackgroundWithoutAlphaOnTransparentPixels) {
  std::vector<GifFrame> frames = GifBuilder(2, 1, kPalette, /*background=*/3)
                                     .Image(0, 0, 2, 1, {1, 1})
                                     .Control(2, 0, 2)
                                     .Image(0, 0, 2, 1, {2, 1})
                                     .Decode();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].delay_ms, 0);
  EXPECT_EQ(Pixel(frames[1], 0, 0), (std::vector<uint8_t>{0, 0, 200, 0}));
  EXPECT_EQ(Pixel(frames[1], 1, 0), kRed);
}

TEST(GifDecoderTest, PartialImageLeavesTheRestOfTheCanvas) {
  std::vector<GifFrame> frames = GifBuilder(3, 2, kPalette)
                                     .Image(0, 0, 3, 2, {1, 1, 1, 1, 1, 1})
                                     .Image(1, 1, 2, 1, {2, 3})
                                     .Decode();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Pixel(frames[1], 0, 1), kRed);
  EXPECT_EQ(Pixel(frames[1], 1, 1), kGreen);
  EXPECT_EQ(Pixel(frames[1], 2, 1), kBlue);
  EXPECT_EQ(Pixel(frames[1], 2, 0), kRed);
}

TEST(GifDecoderTest, EndCodeBeforeTheLastPixelLeavesIndexZero) {
  // Without an end code and with the data cut, the same holds.
  for (bool end_code : {true, false}) {
    GifBuilder b(4, 1, kPalette);
    b.Control(0, 0, 3);
    Bytes data = LiteralLzw({2, 2}, 2, end_code);
    std::vector<GifFrame> frames = b.RawImage(0, 0, 4, 1, data, {}, 2).Decode();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Pixel(frames[0], 1, 0), kGreen);
    EXPECT_EQ(Pixel(frames[0], 2, 0), kIndex0);
    EXPECT_EQ(Pixel(frames[0], 3, 0), kIndex0);
  }
}

// Input the placeholder never holds: decoding stays inside the canvas and tables.
TEST(GifDecoderTest, OutOfRangeInputStaysInsideCanvasAndTables) {
  {  // an image reaching past the right and bottom edges is clipped
    auto frames = GifBuilder(3, 2, kPalette).Image(2, 1, 3, 3, Bytes(9, 1)).Decode();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Pixel(frames[0], 2, 1), kRed);
    EXPECT_EQ(Pixel(frames[0], 1, 1), kEmpty);
  }
  {  // an image wholly outside the screen still gives its frame
    auto frames = GifBuilder(3, 2, kPalette).Image(60000, 60000, 3, 3, Bytes(9, 1)).Decode();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pixels, Bytes(3 * 2 * 4, 0));
  }
  {  // indices beyond the local table (2 entries) leave the canvas pixel
    auto frames = GifBuilder(2, 1, kPalette).Image(0, 0, 2, 1, {1, 3}, {{1, 2, 3}, {4, 5, 6}}).Decode();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Pixel(frames[0], 0, 0), (std::vector<uint8_t>{4, 5, 6, 255}));
    EXPECT_EQ(Pixel(frames[0], 1, 0), kEmpty);
  }
  {  // no table at all, and a background beyond it with disposal 2
    auto frames = GifBuilder(2, 1, {}, 200).Control(2, 0, 1).Image(0, 0, 2, 1, {1, 2}).Decode();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pixels, Bytes(2 * 4, 0));
  }
  {  // a screen of no width, with an image that starts right of it
    auto frames = GifBuilder(0, 2, kPalette).Image(1, 0, 1, 2, {1, 1}).Decode();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].pixels.empty());
  }
  for (int minimum : {0, 12, 255}) {  // code sizes GIF cannot have: the pixels stay 0
    auto frames = GifBuilder(2, 1, kPalette).Control(0, 0, 3).RawImage(0, 0, 2, 1, {0xFF, 0xFF}, {}, minimum).Decode();
    ASSERT_EQ(frames.size(), 1u) << minimum;
    EXPECT_EQ(Pixel(frames[0], 1, 0), kIndex0) << minimum;
  }
}

TEST(GifDecoderTest, RefusedInputGivesNoFrames) {
  Bytes wrong = GifBuilder(2, 1, kPalette).Image(0, 0, 2, 1, {1, 1}).bytes;
  wrong[0] = 'J';
  EXPECT_TRUE(DecodeGif(wrong.data(), wrong.size()).empty());
  EXPECT_TRUE(DecodeGif(nullptr, 0).empty());
  EXPECT_TRUE(GifBuilder(2, 1, kPalette).Decode().empty());  // no image
  EXPECT_TRUE(GifBuilder(65535, 65535, kPalette).Image(0, 0, 1, 1, {1}).Decode().empty());
}

}  // namespace
