#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Cuts a received byte stream into whole phone messages in one buffer allocated once:
//
//   [len:24 | type:8][ body ... ]   len counts the 4 header bytes; at most 5,000,000
//
// Receive Wanted() bytes at WritePointer(), report them with Received(); once HasMessage(),
// hand data()/held() on and call Consume().
class MessageCutter {
 public:
  static constexpr size_t kHeaderLength = 4;

  bool Allocate();
  // Bytes still missing from the header or the message; 0 once a message is whole.
  size_t Wanted() const;
  // The header announces more than the buffer holds: the stream cannot go on.
  bool Oversized() const;
  uint8_t* WritePointer() { return buffer_.get() + held_; }
  void Received(size_t count);
  bool HasMessage() const;

  const uint8_t* data() const { return buffer_.get(); }
  size_t held() const { return held_; }
  uint32_t announced_length() const;  // needs a whole header
  uint8_t type() const { return buffer_[3]; }
  void Consume() { held_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t held_ = 0;
};
