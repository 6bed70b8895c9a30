#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One fully composed picture of a GIF: the size of the logical screen, 4 bytes per pixel in
// the order red, green, blue, alpha, top row first.
struct GifFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  int delay_ms = 0;
};

// Decodes GIF87a/GIF89a bytes held in memory into composed frames; empty on failure.
//
// Composition is simpler than GIF89a's disposal model: the transparent index (0 until a
// graphic control extension sets it) keeps the canvas pixel, or with disposal 2 puts the
// background colour there with alpha 0; an image without a graphic control extension since the
// previous image lasts 100 ms.
//
// The bytes are outside input: a screen larger than kMaxGifCanvasPixels gives no frames, frames
// stop once their total would pass kMaxGifFrameBytes, images are clipped to the screen and
// indices outside their colour table leave the canvas pixel as it was.
std::vector<GifFrame> DecodeGif(const uint8_t* bytes, size_t size);

constexpr size_t kMaxGifCanvasPixels = size_t{2048} * 2048;
constexpr size_t kMaxGifFrameBytes = size_t{64} << 20;
