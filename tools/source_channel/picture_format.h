#pragma once
// A picture's size and output format as a camera source asks for it, and the names tools use
// for the formats on their command lines.

#include <cstddef>
#include <cstdint>
#include <string>

struct PictureFormat {
  int32_t width = 0;
  int32_t height = 0;  // signed: negative = bottom row first (RGB24, ARGB32)
  uint32_t format = 0; // OutputFormat
  size_t Bytes() const;
};

// "rgb24", "yuy2", "i420", "argb32" (or "0".."3") -> code; false for anything else.
bool ParseFormatName(const std::string& text, uint32_t* format);
const char* FormatName(uint32_t format);  // "?" outside 0-3

// Whether a channel picture whose size field is `size` belongs to the request `f`: the engine
// writes the whole picture size (only ARGB32 pictures may be smaller, fitted into the frame),
// or 0 for frames that do not set it. Anything else is left over from an earlier request.
bool PictureMatches(uint32_t size, const PictureFormat& f);
