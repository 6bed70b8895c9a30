/*
 * Tracks how much of one message has arrived: Wanted() asks first for the header, then for the
 * rest of the length it announces, and Received() advances the count.
 */
#include "engine/transport/message_cutter.h"

#include <algorithm>
#include <new>

#include "engine/base/message_protocol.h"

bool MessageCutter::Allocate() {
  if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[msg::kMaxMessageLength]);
  held_ = 0;
  return buffer_ != nullptr;
}

uint32_t MessageCutter::announced_length() const { return msg::HeaderLength(buffer_.get()); }

bool MessageCutter::Oversized() const {
  return held_ >= kHeaderLength && announced_length() > msg::kMaxMessageLength;
}

size_t MessageCutter::Wanted() const {
  if (held_ < kHeaderLength) return kHeaderLength - held_;
  if (Oversized()) return 0;
  const size_t length = announced_length();
  // With 4 bytes held, an announced 10 gives 6; an announced 2 gives 0, where the unsigned
  // subtraction would wrap.
  return length > held_ ? length - held_ : 0;
}

void MessageCutter::Received(size_t count) { held_ += std::min(count, Wanted()); }

// A length field below 4 makes the header alone a whole (if malformed) message.
bool MessageCutter::HasMessage() const {
  return held_ >= kHeaderLength && !Oversized() && held_ >= announced_length();
}
