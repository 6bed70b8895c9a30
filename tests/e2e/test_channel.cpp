/*
 * Plays the consumer of a shared-memory camera channel. Create writes the header and a first
 * request, Request replaces that request, and WaitPicture copies out buffers whose ready flag is 1
 * and hands each back by clearing the flag. Pictures are labelled and measured by the latest
 * request, not by anything the buffer says about its shape. SampleColour then reads a copied
 * picture as RGB whatever its layout.
 */
#include "tests/e2e/test_channel.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/output/channel_layout.h"
#include "engine/output/output_format.h"

namespace e2e {

namespace {

uint32_t* U32At(uint8_t* base, size_t offset) { return reinterpret_cast<uint32_t*>(base + offset); }

// Video-range YUV to RGB, rounded and clamped to 0..255: y=235 with u=v=128 gives 1.164 * 219 =
// 254.9, so white comes out as 255.
Colour FromYuv(int y, int u, int v) {
  double c = y - 16, d = u - 128, e = v - 128;
  auto clamp = [](double x) { return int(x < 0 ? 0 : x > 255 ? 255 : x + 0.5); };
  return {clamp(1.164 * c + 1.596 * e), clamp(1.164 * c - 0.392 * d - 0.813 * e),
          clamp(1.164 * c + 2.017 * d)};
}

// Does no bounds check, so x and y must lie inside the picture. With height -360, y=0 reads stored
// row 359; the YUV cases ignore the sign and use y directly.
Colour PixelAt(const ChannelPicture& p, int x, int y) {
  const int w = p.width, h = std::abs(p.height);
  const uint8_t* px = p.pixels.data();
  // Packed RGB formats with a negative height store the bottom row first.
  int row = (p.height < 0) ? h - 1 - y : y;
  switch (p.format) {
    case kOutputRgb24: {
      const uint8_t* q = px + (size_t(row) * w + x) * 3;
      return {q[2], q[1], q[0]};
    }
    case kOutputArgb32: {
      const uint8_t* q = px + (size_t(row) * w + x) * 4;
      return {q[1], q[2], q[3]};
    }
    case kOutputYuy2: {
      // Two pixels share four bytes, Y0 U Y1 V: x=5 starts at pixel 4 and takes its luma from byte
      // 2.
      const uint8_t* pair = px + (size_t(y) * w + (x & ~1)) * 2;
      return FromYuv(pair[(x & 1) ? 2 : 0], pair[1], pair[3]);
    }
    case kOutputI420: {
      const uint8_t* yp = px;
      const uint8_t* up = yp + size_t(w) * h;
      const uint8_t* vp = up + size_t(w / 2) * (h / 2);
      size_t c = size_t(y / 2) * (w / 2) + x / 2;
      return FromYuv(yp[size_t(y) * w + x], up[c], vp[c]);
    }
  }
  return {0, 0, 0};
}

}  // namespace

size_t PictureBytes(int width, int height, uint32_t format) {
  size_t pixels = size_t(width) * size_t(std::abs(height));
  switch (format) {
    case kOutputRgb24:
      return pixels * 3;
    case kOutputYuy2:
      return pixels * 2;
    case kOutputI420:
      return pixels * 3 / 2;
    case kOutputArgb32:
      return pixels * 4;
  }
  return 0;
}

// Averages 25 pixels to even out coding noise, so the point must be at least 2 pixels from every
// edge.
Colour SampleColour(const ChannelPicture& p, int x, int y) {
  int r = 0, g = 0, b = 0, n = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      Colour c = PixelAt(p, x + dx, y + dy);
      r += c.r, g += c.g, b += c.b, ++n;
    }
  }
  return {r / n, g / n, b / n};
}

std::unique_ptr<TestChannel> TestChannel::Create(int slot, std::string* error) {
  int err = 0;
  auto memory = platform::SharedMemory::Create(channel::kChannelNames[slot], channel::kChannelBytes,
                                               nullptr, &err);
  if (!memory) return *error = "cannot create channel: " + std::string(std::strerror(err)), nullptr;
  uint8_t* base = memory->data();
  // Cleared before the fields below are written, so nothing left in the header survives and
  // nothing new is wiped.
  std::memset(base, 0, 64);
  *U32At(base, channel::kVersionOffset) = channel::kChannelVersion;
  *U32At(base, channel::kRevisionOffset) = 2;
  base[channel::kStateByteOffset] = 2;  // a consumer is streaming
  auto c = std::unique_ptr<TestChannel>(new TestChannel(slot, std::move(memory)));
  c->Request(640, 360, 30.0f, kOutputRgb24);
  return c;
}

TestChannel::TestChannel(int slot, std::unique_ptr<platform::SharedMemory> memory)
    : slot_(slot), memory_(std::move(memory)) {}

TestChannel::~TestChannel() {
  // The mapping goes first, then the names, so the next test can create the slot afresh.
  memory_.reset();
  platform::RemoveSharedObject(channel::kChannelNames[slot_]);
  platform::RemoveSharedObject(channel::kFrameEventNames[slot_]);
  platform::RemoveSharedObject(channel::kFormatLockNames[slot_]);
}

void TestChannel::Request(int width, int height, float rate, uint32_t format) {
  uint8_t* base = memory_->data();
  // Width last: a zero width means "no request", so the request becomes whole with it.
  std::atomic_ref<uint32_t>(*U32At(base, channel::kRequestedWidthOffset)).store(0);
  int32_t h = height;
  std::memcpy(base + channel::kRequestedHeightOffset, &h, 4);
  std::memcpy(base + channel::kRequestedRateOffset, &rate, 4);
  std::memcpy(base + channel::kRequestedFormatOffset, &format, 4);
  std::atomic_ref<uint32_t>(*U32At(base, channel::kRequestedWidthOffset))
      .store(uint32_t(width), std::memory_order_release);
  width_ = width;
  height_ = height;
  format_ = format;
}

// An accept test is still needed after the size check: 640x360 and 640x-360 in RGB24 both take
// 691200 bytes, so a picture from before the switch can pass as the new one.
bool TestChannel::WaitPicture(const std::function<bool(const ChannelPicture&)>& accept,
                              std::chrono::milliseconds timeout, ChannelPicture* last) {
  const size_t offsets[2] = {channel::kFrameBuffer0Offset, channel::kFrameBuffer1Offset};
  const size_t want = PictureBytes(width_, height_, format_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ChannelPicture p;
  while (std::chrono::steady_clock::now() < deadline) {
    bool took = false;
    for (size_t b : offsets) {
      uint8_t* fb = memory_->data() + b;
      std::atomic_ref<uint32_t> ready(*U32At(fb, channel::kReadyOffset));
      if (ready.load(std::memory_order_acquire) != 1) continue;
      took = true;
      p.width = width_;
      p.height = height_;
      p.format = format_;
      std::memcpy(&p.size, fb + channel::kSizeOffset, 4);
      std::memcpy(&p.time, fb + channel::kTimeOffset, 4);
      // Only decoded pictures carry their byte count; placeholder frames leave it unset.
      bool sized = p.size == want;
      if (sized) p.pixels.assign(fb, fb + want);
      // Cleared only after the copy, because the buffer may be refilled from then on; wrongly
      // sized pictures are handed back too.
      ready.store(0, std::memory_order_release);
      if (!sized) continue;
      if (last != nullptr) *last = p;
      if (accept(p)) return true;
    }
    // Sleeps only when neither buffer was ready, so waiting pictures are drained without delay.
    if (!took) usleep(2000);
  }
  return false;
}

}  // namespace e2e
