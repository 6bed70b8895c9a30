#include "tools/microphone_host/wav_writer.h"

#include <cstring>

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// RIFF header for a PCM file of `data_bytes`.
void Header(uint8_t out[44], uint32_t rate, uint16_t channels, uint16_t bits, uint32_t data_bytes) {
  std::memcpy(out, "RIFF", 4);
  PutU32(out + 4, 36 + data_bytes);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  PutU32(out + 16, 16);
  PutU16(out + 20, 1);  // PCM
  PutU16(out + 22, channels);
  PutU32(out + 24, rate);
  PutU32(out + 28, rate * channels * (bits / 8));
  PutU16(out + 32, uint16_t(channels * (bits / 8)));
  PutU16(out + 34, bits);
  std::memcpy(out + 36, "data", 4);
  PutU32(out + 40, data_bytes);
}

}  // namespace

bool WavWriter::Open(const std::string& path, uint32_t sample_rate, uint16_t channels,
                     uint16_t bits) {
  Close();
  file_ = std::fopen(path.c_str(), "w+b");
  if (!file_) return false;
  uint8_t header[44];
  Header(header, sample_rate, channels, bits, 0);
  // The format is kept in the placeholder header, read back at Close.
  data_bytes_ = 0;
  return std::fwrite(header, 1, sizeof(header), file_) == sizeof(header);
}

bool WavWriter::Write(const uint8_t* data, size_t bytes) {
  if (!file_) return false;
  data_bytes_ += bytes;
  return std::fwrite(data, 1, bytes, file_) == bytes;
}

bool WavWriter::Close() {
  if (!file_) return true;
  bool ok = true;
  uint8_t header[44];
  // Re-read the format fields written at Open and fill in the sizes (RIFF caps at 4 GiB).
  const uint32_t size = data_bytes_ > 0xFFFFFFD0u ? 0xFFFFFFD0u : uint32_t(data_bytes_);
  ok &= std::fseek(file_, 0, SEEK_SET) == 0 && std::fread(header, 1, 44, file_) == 44;
  if (ok) {
    PutU32(header + 4, 36 + size);
    PutU32(header + 40, size);
    ok &= std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(header, 1, 44, file_) == 44;
  }
  ok &= std::fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}
