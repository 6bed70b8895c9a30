/*
 * Passes 16-bit samples from one writing thread to one reading thread without a lock. Write
 * advances write_ alone while Read and TrimTo advance read_ alone; both counters only grow, and
 * the mask, which needs a power-of-two capacity, turns them into slots. Each release store pairs
 * with the other side's acquire load.
 */
#include "tools/pipewire_microphone/pcm_ring.h"

#include <algorithm>

PcmRing::PcmRing(size_t capacity_pow2)
    : samples_(new int16_t[capacity_pow2]()), mask_(capacity_pow2 - 1) {}

// With 8 slots, write_ 10 and read_ 5, there is room for 3: of 4 samples, 3 go to slots 2 to 4 and
// 1 counts as dropped.
size_t PcmRing::Write(const int16_t* samples, size_t count) {
  const uint64_t w = write_.load(std::memory_order_relaxed);
  const uint64_t r = read_.load(std::memory_order_acquire);
  const size_t room = mask_ + 1 - static_cast<size_t>(w - r);
  const size_t n = std::min(room, count);
  for (size_t i = 0; i < n; ++i) samples_[(w + i) & mask_] = samples[i];
  write_.store(w + n, std::memory_order_release);
  if (n < count) dropped_.fetch_add(count - n, std::memory_order_relaxed);
  return n;
}

size_t PcmRing::Read(int16_t* out, size_t count) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = write_.load(std::memory_order_acquire);
  const size_t n = std::min(static_cast<size_t>(w - r), count);
  for (size_t i = 0; i < n; ++i) out[i] = samples_[(r + i) & mask_];
  read_.store(r + n, std::memory_order_release);
  return n;
}

void PcmRing::TrimTo(size_t keep) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const uint64_t w = write_.load(std::memory_order_acquire);
  if (w - r <= keep) return;
  dropped_.fetch_add(w - r - keep, std::memory_order_relaxed);
  read_.store(w - keep, std::memory_order_release);
}

size_t PcmRing::Queued() const {
  return static_cast<size_t>(write_.load(std::memory_order_acquire) -
                             read_.load(std::memory_order_acquire));
}
