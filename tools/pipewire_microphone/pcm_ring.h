#pragma once
// Single-producer, single-consumer ring of 16-bit samples: the capture loop writes, the sound
// server's real-time thread reads. Neither side ever blocks or allocates.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class PcmRing {
 public:
  explicit PcmRing(size_t capacity_pow2);

  // Writes what fits and returns how many samples were taken; the rest are counted as dropped.
  size_t Write(const int16_t* samples, size_t count);
  // Reads up to `count` samples; returns how many were read.
  size_t Read(int16_t* out, size_t count);
  // Consumer side: drops the oldest samples so that at most `keep` remain queued.
  void TrimTo(size_t keep);
  size_t Queued() const;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<int16_t[]> samples_;
  size_t mask_;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> dropped_{0};
};
