#pragma once
// A steady sine tone, Opus-encoded in 20 ms packets at 48 kHz mono, as a phone's microphone
// stream would arrive.

#include <cstddef>
#include <cstdint>

struct OpusEncoder;

namespace sim {

class ToneEncoder {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kFrameSamples = 960;  // 20 ms

  explicit ToneEncoder(double frequency_hz);
  ~ToneEncoder();
  ToneEncoder(const ToneEncoder&) = delete;
  ToneEncoder& operator=(const ToneEncoder&) = delete;

  bool ok() const { return encoder_ != nullptr; }
  // Encodes the next 20 ms of the tone; returns the packet size (0 on failure). The packet stays
  // valid until the next call.
  size_t Next(const uint8_t** packet);

 private:
  OpusEncoder* encoder_ = nullptr;
  double frequency_;
  int64_t position_ = 0;  // samples produced so far
  int16_t pcm_[kFrameSamples];
  uint8_t packet_[1500];
};

}  // namespace sim
