#pragma once
// H.264 access units recorded by an independent encoder, for builds whose FFmpeg cannot encode
// (the Windows build's decodes only). The files were made with ffmpeg's libx264, access unit
// delimiters on, for example:
//   ffmpeg -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 8 -pix_fmt yuv420p -c:v libx264
//          -preset ultrafast -tune zerolatency -bf 0 -g 8 -x264-params aud=1 -f h264 OUT

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

// The first `count` access units of the Annex B file at `path`, each from its delimiter (NAL
// type 9, with its start code) to the next; empty when the file cannot be read or holds fewer.
inline std::vector<std::vector<uint8_t>> RecordedAccessUnits(const std::string& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 9)
      starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
  }
  std::vector<std::vector<uint8_t>> units;
  for (size_t n = 0; n < starts.size() && units.size() < count; ++n) {
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : bytes.size();
    units.emplace_back(bytes.begin() + static_cast<long>(starts[n]), bytes.begin() + static_cast<long>(end));
  }
  if (units.size() < count) units.clear();
  return units;
}

}  // namespace test_support
