#pragma once
// A PCM WAV file written as audio arrives; the header's sizes are filled in at Close.

#include <cstdint>
#include <cstdio>
#include <string>

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter() { Close(); }
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool Open(const std::string& path, uint32_t sample_rate, uint16_t channels, uint16_t bits);
  bool Write(const uint8_t* data, size_t bytes);
  bool Close();
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  std::FILE* file_ = nullptr;
  uint64_t data_bytes_ = 0;
};
