#include "tools/reference_host/png_file.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The subtraction gives an all-ones mask when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The CRC covers type and data but not the length, so start is taken after the length is written.
void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  PutU32(png, static_cast<uint32_t>(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  PutU32(png, Crc32(png.data() + start, png.size() - start));
}

// Writes an 8-bit RGB PNG from its scan lines as they stand in the file (filter byte 0, then
// the row's RGB bytes), in a zlib stream of stored blocks.
bool WriteRgbScanLines(const std::string& path, uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z = {0x78, 0x01};
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n >= raw.size() ? 1 : 0);
    z.insert(z.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(~n),
                       static_cast<uint8_t>(~n >> 8)});
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
  }
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  PutU32(z, (b << 16) | a);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutU32(header, width);
  PutU32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return std::fclose(f) == 0 && ok;
}

// The scan lines of a picture of `bytes_per_pixel` bytes per pixel whose red, green and blue
// sit at the given offsets within each pixel.
std::vector<uint8_t> ScanLines(uint32_t width, uint32_t height, uint32_t pitch, const uint8_t* bits,
                               int bytes_per_pixel, int red, int green, int blue) {
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(height) * (1 + width * 3));
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const uint8_t* row = bits + static_cast<size_t>(y) * pitch;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * bytes_per_pixel;
      raw.insert(raw.end(), {p[red], p[green], p[blue]});
    }
  }
  return raw;
}

}  // namespace

bool WritePngFromBgrx(const std::string& path, uint32_t width, uint32_t height, uint32_t pitch,
                      const uint8_t* bits) {
  if (width == 0 || height == 0 || bits == nullptr) return false;
  return WriteRgbScanLines(path, width, height, ScanLines(width, height, pitch, bits, 4, 2, 1, 0));
}

bool WritePngFromRgb(const std::string& path, uint32_t width, uint32_t height, uint32_t pitch,
                     const uint8_t* bits) {
  if (width == 0 || height == 0 || bits == nullptr) return false;
  return WriteRgbScanLines(path, width, height, ScanLines(width, height, pitch, bits, 3, 0, 1, 2));
}
