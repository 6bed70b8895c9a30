#pragma once

#include <atomic>
#include <cstdint>

// The process-wide picture handed from the present step of the instance with the preview flag
// to the preview renderer. BGRA, rows packed at width x 4. Written only while ready is clear;
// ready is set (release) after the pixels and size.
struct PreviewImage {
  static constexpr int kMaxWidth = 3840;
  static constexpr int kMaxHeight = 2160;
  static constexpr size_t kBytes = size_t{kMaxWidth} * kMaxHeight * 4;

  uint8_t* pixels = nullptr;  // kBytes, allocated on first use
  int width = 0;
  int height = 0;
  std::atomic<bool> ready{false};

  // Allocates the pixels once; returns false when that fails.
  bool EnsureAllocated();
};

// The one preview image of the process.
PreviewImage& ProcessPreviewImage();
