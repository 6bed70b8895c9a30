/*
 * Encodes an endless sine tone into Opus packets, one per call to Next, which returns 0 when the
 * encoder could not be created or yields no packet.
 */
#include "tools/phone_simulator/tone_encoder.h"

#include <opus.h>

#include <cmath>

namespace sim {

ToneEncoder::ToneEncoder(double frequency_hz) : frequency_(frequency_hz) {
  int error = 0;
  encoder_ = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (error != OPUS_OK) encoder_ = nullptr;
}

ToneEncoder::~ToneEncoder() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

size_t ToneEncoder::Next(const uint8_t** packet) {
  if (encoder_ == nullptr) return 0;
  const double step = 2.0 * M_PI * frequency_ / kSampleRate;
  for (int i = 0; i < kFrameSamples; ++i)
    pcm_[i] = int16_t(8000.0 * std::sin(step * double(position_ + i)));
  // Counting samples across calls keeps the sine's phase continuous where one packet meets the
  // next.
  position_ += kFrameSamples;
  opus_int32 n = opus_encode(encoder_, pcm_, kFrameSamples, packet_, sizeof packet_);
  if (n <= 0) return 0;
  *packet = packet_;
  return size_t(n);
}

}  // namespace sim
