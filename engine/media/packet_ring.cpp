/*
 * Copies bytes through a fixed circular buffer, splitting a copy that meets the end. The atomic
 * count tells full from empty, since equal positions can mean either; Write raises it, Read and
 * Discard lower it.
 */
#include "engine/media/packet_ring.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

PacketRing::PacketRing() : buffer_(platform::PrefaultedBuffer::Allocate(kCapacity)) {
  if (buffer_) data_ = buffer_->data();
}

void PacketRing::Write(const uint8_t* data, uint32_t length) {
  if (!data_ || length > free_space()) return;
  // With write_ at 6,999,000 and length 3,000, 1,000 bytes go to the end and 2,000 to the start;
  // write_ becomes 2,000.
  const uint32_t first = std::min(length, kCapacity - write_);
  std::memcpy(data_ + write_, data, first);
  std::memcpy(data_, data + first, length - first);
  write_ += length;
  if (write_ >= kCapacity) write_ -= kCapacity;
  // Raised after the copy, so a count read with acquire covers bytes already stored.
  byte_count_.fetch_add(length, std::memory_order_release);
}

uint32_t PacketRing::Read(uint8_t* out, uint32_t length) {
  const uint32_t count = std::min(length, byte_count());
  if (!data_ || count == 0) return 0;
  const uint32_t first = std::min(count, kCapacity - read_);
  std::memcpy(out, data_ + read_, first);
  std::memcpy(out + first, data_, count - first);
  read_ += count;
  if (read_ >= kCapacity) read_ -= kCapacity;
  byte_count_.fetch_sub(count, std::memory_order_release);
  return count;
}

uint32_t PacketRing::Discard(uint32_t length) {
  const uint32_t count = std::min(length, byte_count());
  read_ = static_cast<uint32_t>((static_cast<uint64_t>(read_) + count) % kCapacity);
  byte_count_.fetch_sub(count, std::memory_order_release);
  return count;
}

void PacketRing::Clear() {
  read_ = 0;
  write_ = 0;
  byte_count_.store(0, std::memory_order_release);
}
