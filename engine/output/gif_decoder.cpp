#include "engine/output/gif_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Reading past the end yields zero bytes and stays at the end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool at_end() const { return pos_ >= size_; }
  uint8_t U8() { return at_end() ? 0 : data_[pos_++]; }
  uint16_t U16() {
    const uint16_t low = U8();
    return static_cast<uint16_t>(low | U8() << 8);
  }
  void Skip(size_t n) { pos_ += std::min(n, size_ - pos_); }
  // Sub-blocks (length byte, data) up to and including the zero-length terminator.
  void SkipSubBlocks() {
    for (uint8_t n = U8(); n != 0; n = U8()) Skip(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct ColourTable {
  int count = 0;  // 0: no table
  std::array<uint8_t, 256 * 3> rgb{};

  void Read(Reader& r, int size_field) {
    count = 2 << size_field;
    for (int i = 0; i < count * 3; ++i) rgb[i] = r.U8();
  }
};

// The LZW codes of one image, least significant bit first across sub-block boundaries.
class CodeReader {
 public:
  explicit CodeReader(Reader& r) : r_(r) {}

  // False once the sub-blocks (or the data) have ended.
  bool Next(int bits, int* code) {
    while (count_ < bits) {
      if (ended_) return false;
      if (left_ == 0) {
        left_ = r_.U8();
        if (left_ == 0 || r_.at_end()) {
          ended_ = true;
          return false;
        }
      }
      if (r_.at_end()) {
        ended_ = true;
        return false;
      }
      acc_ |= static_cast<uint32_t>(r_.U8()) << count_;
      count_ += 8;
      --left_;
    }
    *code = static_cast<int>(acc_ & ((1u << bits) - 1));
    acc_ >>= bits;
    count_ -= bits;
    return true;
  }

  // Leaves the reader after the image data's terminator.
  void SkipRest() {
    if (ended_) return;
    r_.Skip(left_);
    r_.SkipSubBlocks();
    ended_ = true;
  }

 private:
  Reader& r_;
  uint32_t acc_ = 0;
  int count_ = 0;
  int left_ = 0;
  bool ended_ = false;
};

// Receives an image's colour indices in stream order and keeps those that land on the screen.
class ImageIndices {
 public:
  ImageIndices(int width, int height, int visible_width, int visible_height, bool interlaced)
      : width_(width), height_(height), visible_width_(visible_width),
        visible_height_(visible_height), interlaced_(interlaced),
        indices_(static_cast<size_t>(visible_width) * visible_height, 0) {
    rows_left_ = width > 0 && visible_width > 0 ? visible_height : 0;
  }

  // Nothing that is still to come can land on the screen.
  bool done() const { return rows_left_ == 0; }
  uint8_t at(int row, int column) const {
    return indices_[static_cast<size_t>(row) * visible_width_ + column];
  }

  void Put(uint8_t index) {
    if (row_ < visible_height_ && column_ < visible_width_) {
      indices_[static_cast<size_t>(row_) * visible_width_ + column_] = index;
    }
    if (++column_ < width_) return;
    column_ = 0;
    if (row_ < visible_height_) --rows_left_;
    NextRow();
  }

 private:
  // Interlaced rows come in four passes: from 0 every 8th, from 4 every 8th, from 2 every
  // 4th, from 1 every 2nd.
  void NextRow() {
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    if (!interlaced_) {
      ++row_;
      return;
    }
    row_ += kStep[pass_];
    while (row_ >= height_ && pass_ < 3) row_ = kStart[++pass_];
    if (row_ >= height_) rows_left_ = 0;
  }

  int width_, height_, visible_width_, visible_height_;
  bool interlaced_;
  std::vector<uint8_t> indices_;
  int rows_left_;
  int row_ = 0, column_ = 0, pass_ = 0;
};

// GIF's variable-length LZW: codes grow from minimum + 1 up to 12 bits; clear = 2^minimum,
// end = clear + 1. Stops at the end code, at the end of the data, at an invalid code, or once
// nothing more can land on the screen; undecoded pixels stay 0.
class LzwDecoder {
 public:
  void Decode(CodeReader& codes, int minimum, ImageIndices& out) {
    if (minimum < 1 || minimum > 11) return;
    const int clear = 1 << minimum;
    const int end = clear + 1;
    for (int i = 0; i < clear; ++i) {
      suffix_[i] = static_cast<uint8_t>(i);
      length_[i] = 1;
    }
    int size = minimum + 1;
    int next = clear + 2;
    int prev = -1;
    int code = 0;
    while (!out.done() && codes.Next(size, &code)) {
      if (code == clear) {
        size = minimum + 1;
        next = clear + 2;
        prev = -1;
        continue;
      }
      if (code == end) return;
      if (prev < 0) {
        if (code > clear) return;  // only a literal may follow a clear code
        out.Put(static_cast<uint8_t>(code));
        prev = code;
        continue;
      }
      uint8_t first;
      if (code < next) {
        first = Emit(code, out);
      } else if (code == next && next < kTableSize) {
        // The code being defined: the previous string plus its own first byte.
        first = Emit(prev, out);
        if (out.done()) return;
        out.Put(first);
      } else {
        return;
      }
      if (next < kTableSize) {
        prefix_[next] = static_cast<uint16_t>(prev);
        suffix_[next] = first;
        length_[next] = static_cast<uint16_t>(length_[prev] + 1);
        ++next;
        if (next == (1 << size) && size < 12) ++size;
      }
      prev = code;
    }
  }

 private:
  static constexpr int kTableSize = 4096;

  // Writes the string of `code` and returns its first byte.
  uint8_t Emit(int code, ImageIndices& out) {
    const int n = length_[code];
    for (int i = n - 1; i >= 0; --i) {
      stack_[i] = suffix_[code];
      code = prefix_[code];
    }
    for (int i = 0; i < n && !out.done(); ++i) out.Put(stack_[i]);
    return stack_[0];
  }

  std::array<uint16_t, kTableSize> prefix_{};
  std::array<uint8_t, kTableSize> suffix_{};
  std::array<uint16_t, kTableSize> length_{};
  std::array<uint8_t, kTableSize> stack_{};
};

// Graphic control state; it stays until the next graphic control extension.
struct ControlState {
  int transparent = 0;
  int disposal = 0;
  int delay = 0;  // hundredths of a second
  bool seen_since_image = false;
};

constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr int kDefaultDelayMs = 100;

void ReadExtension(Reader& r, ControlState& control) {
  const uint8_t label = r.U8();
  bool first = true;
  for (uint8_t n = r.U8(); n != 0; n = r.U8()) {
    uint8_t block[255];
    for (int i = 0; i < n; ++i) block[i] = r.U8();
    if (first && label == kGraphicControlLabel && n == 4) {
      control.disposal = (block[0] >> 2) & 7;
      control.delay = block[1] | block[2] << 8;
      control.transparent = block[3];
      control.seen_since_image = true;
    }
    first = false;
  }
}

}  // namespace

std::vector<GifFrame> DecodeGif(const uint8_t* bytes, size_t size) {
  std::vector<GifFrame> frames;
  if (bytes == nullptr || size < 3 || std::memcmp(bytes, "GIF", 3) != 0) return frames;
  Reader r(bytes, size);
  r.Skip(6);  // signature and version

  // Logical screen descriptor.
  const int screen_width = r.U16();
  const int screen_height = r.U16();
  const uint8_t packed = r.U8();
  const int background_index = r.U8();
  r.U8();  // aspect
  ColourTable global;
  if (packed & 0x80) global.Read(r, packed & 7);
  const size_t canvas_bytes = static_cast<size_t>(screen_width) * screen_height * 4;
  if (static_cast<size_t>(screen_width) * screen_height > kMaxGifCanvasPixels) return frames;

  uint8_t background[3] = {};
  if (background_index < global.count) std::memcpy(background, &global.rgb[background_index * 3], 3);

  std::vector<uint8_t> canvas;
  ControlState control;
  LzwDecoder lzw;
  size_t total_bytes = 0;
  for (;;) {
    const uint8_t block = r.U8();
    if (block == kExtensionIntroducer) {
      ReadExtension(r, control);
      continue;
    }
    if (block != kImageSeparator) break;  // the trailer, or anything else

    const int left = r.U16(), top = r.U16(), width = r.U16(), height = r.U16();
    const uint8_t image_packed = r.U8();
    ColourTable local;
    if (image_packed & 0x80) local.Read(r, image_packed & 7);
    const int minimum = r.U8();

    const int visible_width = std::clamp(screen_width - left, 0, width);
    const int visible_height = std::clamp(screen_height - top, 0, height);
    ImageIndices indices(width, height, visible_width, visible_height, (image_packed & 0x40) != 0);
    CodeReader codes(r);
    lzw.Decode(codes, minimum, indices);
    codes.SkipRest();

    if (total_bytes + canvas_bytes > kMaxGifFrameBytes) break;
    if (canvas.empty()) canvas.assign(canvas_bytes, 0);
    const int delay_ms = control.seen_since_image ? control.delay * 10 : kDefaultDelayMs;
    control.seen_since_image = false;
    const ColourTable& table = local.count ? local : global;
    // A screen of no width has no rows to draw into (and an empty canvas has no data pointer).
    for (int j = 0; visible_width > 0 && j < visible_height; ++j) {
      uint8_t* row = canvas.data() + (static_cast<size_t>(top + j) * screen_width + left) * 4;
      for (int k = 0; k < visible_width; ++k) {
        uint8_t* pixel = row + k * 4;
        const int i = indices.at(j, k);
        if (i == control.transparent) {
          if (control.disposal == 2) {
            std::memcpy(pixel, background, 3);
            pixel[3] = 0;
          }
        } else if (i < table.count) {
          std::memcpy(pixel, &table.rgb[i * 3], 3);
          pixel[3] = 255;
        }
      }
    }
    frames.push_back(GifFrame{screen_width, screen_height, canvas, delay_ms});
    total_bytes += canvas_bytes;
  }
  return frames;
}
