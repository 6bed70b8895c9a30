#pragma once
// The camera source's side of one slot's virtual camera channel, inside the test: creates the
// channel, states what the consumer wants, and takes the pictures the engine writes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shared_objects.h"

namespace e2e {

struct ChannelPicture {
  int width = 0;
  int height = 0;  // signed as requested
  uint32_t format = 0;
  float time = 0;
  uint32_t size = 0;  // the buffer's size field
  std::vector<uint8_t> pixels;
};

struct Colour {
  int r, g, b;
};

// Bytes of a picture of this size and output format.
size_t PictureBytes(int width, int height, uint32_t format);
// The colour at (x, y) of a picture, averaged over a small box, as RGB; rows are counted from
// the top whatever the storage order.
Colour SampleColour(const ChannelPicture& p, int x, int y);

class TestChannel {
 public:
  // Creates the channel of `slot` (version 6, revision 2, a consumer streaming).
  static std::unique_ptr<TestChannel> Create(int slot, std::string* error);
  ~TestChannel();  // removes the channel and the slot's named objects

  // The consumer asks for this size, rate and format.
  void Request(int width, int height, float rate, uint32_t format);
  // Takes ready pictures until one of the requested size passes `accept`, or the timeout ends.
  // *last receives the last picture of the requested size taken (for failure messages).
  bool WaitPicture(const std::function<bool(const ChannelPicture&)>& accept,
                   std::chrono::milliseconds timeout, ChannelPicture* last);

 private:
  TestChannel(int slot, std::unique_ptr<platform::SharedMemory> memory);

  int slot_;
  std::unique_ptr<platform::SharedMemory> memory_;
  int width_ = 640, height_ = 360;
  uint32_t format_ = 0;
};

}  // namespace e2e
