#pragma once

#include <cstdint>
#include <string>

// PNG files of 8-bit RGB written without an encoder library (uncompressed deflate blocks:
// simple, and enough for previews and snapshots). Rows are `pitch` bytes apart, top row first.

// A picture of 4 bytes per pixel: blue, green, red, unused.
bool WritePngFromBgrx(const std::string& path, uint32_t width, uint32_t height, uint32_t pitch,
                      const uint8_t* bits);
// A picture of 3 bytes per pixel: red, green, blue.
bool WritePngFromRgb(const std::string& path, uint32_t width, uint32_t height, uint32_t pitch,
                     const uint8_t* bits);
