#include "engine/resources/engine_resources.h"

// Linux: the bytes of engine/resources/placeholder.gif (scripts/make-placeholder-gif.py),
// compiled in at build time; a Linux library has no resource section to carry them.
extern const unsigned char zelvo_placeholder_gif[];
extern const size_t zelvo_placeholder_gif_size;

EngineResource FindEngineResource(int id) {
  if (id == kPlaceholderPictureResource) return {zelvo_placeholder_gif, zelvo_placeholder_gif_size};
  return {};
}
