#include "engine/media/packet_ring.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

PacketRing::PacketRing() : data_(new (std::nothrow) uint8_t[kCapacity]) {
  // Touch every page now, while the stream starts: otherwise the first pass through the ring
  // (the first seconds of a stream) takes page faults on the transport thread with every packet,
  // a millisecond and more for a key picture.
  if (data_) std::memset(data_.get(), 0, kCapacity);
}

void PacketRing::Write(const uint8_t* data, uint32_t length) {
  if (!data_ || length > free_space()) return;
  const uint32_t first = std::min(length, kCapacity - write_);
  std::memcpy(data_.get() + write_, data, first);
  std::memcpy(data_.get(), data + first, length - first);
  write_ += length;
  if (write_ >= kCapacity) write_ -= kCapacity;
  byte_count_.fetch_add(length, std::memory_order_release);
}

uint32_t PacketRing::Read(uint8_t* out, uint32_t length) {
  const uint32_t count = std::min(length, byte_count());
  if (!data_ || count == 0) return 0;
  const uint32_t first = std::min(count, kCapacity - read_);
  std::memcpy(out, data_.get() + read_, first);
  std::memcpy(out + first, data_.get(), count - first);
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
