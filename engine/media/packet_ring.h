#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/prefaulted_buffer.h"

// Byte ring holding the payloads of queued video packets back to back; a payload may wrap.
// Not locked: the decoder's queue lock guards it.
class PacketRing {
 public:
  static constexpr uint32_t kCapacity = 7000000;

  PacketRing();  // Allocates the whole capacity once; check allocated().

  bool allocated() const { return data_ != nullptr; }

  // Read without the lock by the producer: only the consumer lowers it, so a stale value can
  // only under-estimate the free space.
  uint32_t byte_count() const { return byte_count_.load(std::memory_order_acquire); }
  uint32_t free_space() const { return kCapacity - byte_count(); }
  uint32_t read_position() const { return read_; }
  uint32_t write_position() const { return write_; }

  // Caller checked that `length` fits the free space.
  void Write(const uint8_t* data, uint32_t length);
  // Copies min(length, byte count) bytes out; returns the count copied.
  uint32_t Read(uint8_t* out, uint32_t length);
  // Drops min(length, byte count) bytes; returns the count dropped.
  uint32_t Discard(uint32_t length);
  void Clear();

 private:
  // Touched when made: every packet passes through here on the transport thread, and a fresh
  // ring's first pass (the first seconds of a stream) would otherwise fault page by page.
  std::unique_ptr<platform::PrefaultedBuffer> buffer_;
  uint8_t* data_ = nullptr;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  std::atomic<uint32_t> byte_count_{0};
};
