#pragma once

#include <cstdint>
#include <string>

// Writes a picture of 4 bytes per pixel (blue, green, red, unused), rows `pitch` bytes apart,
// as an 8-bit RGB PNG (uncompressed deflate blocks: simple, and the preview is small).
bool WritePngFromBgrx(const std::string& path, uint32_t width, uint32_t height, uint32_t pitch,
                      const uint8_t* bits);
