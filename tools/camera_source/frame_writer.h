#pragma once
// Saves channel pictures: a PNG snapshot (stored uncompressed, so no encoder library is needed)
// and Y4M streams, converting from any output format with swscale. Conversion buffers are kept
// between pictures.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/source_channel/picture_format.h"

struct SwsContext;

class FrameWriter {
 public:
  ~FrameWriter();
  // Writes one picture as PNG. false with a message on stderr on failure.
  bool WritePng(const std::string& path, const uint8_t* pixels, const PictureFormat& f);
  // Appends one picture to a Y4M stream (4:2:0), opening it on first use; a size change starts
  // no new header, so the stream keeps the first size and later pictures are scaled to it.
  bool AppendY4m(const std::string& path, const uint8_t* pixels, const PictureFormat& f, double fps);

 private:
  bool Convert(const uint8_t* pixels, const PictureFormat& f, int out_w, int out_h, int out_fmt,
               std::vector<uint8_t>* out, int out_planes[3], int out_strides[3]);
  SwsContext* scaler_ = nullptr;
  std::vector<uint8_t> rgb_, yuv_;
  FILE* y4m_ = nullptr;
  int y4m_w_ = 0, y4m_h_ = 0;
};
