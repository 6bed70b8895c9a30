#pragma once
// Data compiled into the engine library, found by resource number as the host platform's
// resource lookup would.

#include <cstddef>
#include <cstdint>

constexpr int kPlaceholderPictureResource = 101;  // RCDATA: the placeholder GIF89a

struct EngineResource {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The RCDATA resource with this number; empty when the library has none.
EngineResource FindEngineResource(int id);
