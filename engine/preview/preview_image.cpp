#include "engine/preview/preview_image.h"

#include <memory>
#include <mutex>
#include <new>

namespace {

// The pixels live as long as the process; two decode threads may race to allocate them when
// the preview flag moves between instances.
std::mutex g_allocation_lock;
std::unique_ptr<uint8_t[]> g_storage;

}  // namespace

bool PreviewImage::EnsureAllocated() {
  std::lock_guard<std::mutex> lock(g_allocation_lock);
  if (pixels != nullptr) return true;
  g_storage.reset(new (std::nothrow) uint8_t[kBytes]);
  pixels = g_storage.get();
  return pixels != nullptr;
}

PreviewImage& ProcessPreviewImage() {
  static PreviewImage image;
  return image;
}
