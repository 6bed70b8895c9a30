// Arbitrary bytes into the GIF decoder; every frame it returns must be a whole canvas.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/output/gif_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const GifFrame& frame : DecodeGif(data, size)) {
    if (frame.pixels.size() != static_cast<size_t>(frame.width) * frame.height * 4) std::abort();
  }
  return 0;
}
