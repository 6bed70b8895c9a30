#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Memory for a large buffer that a hot path writes all over: backed by large pages where the
// system offers them and touched at once, so the hot path never takes a page fault (on a virtual
// machine a fault on a fresh 4 KB page costs about 12 us; touching 7 MB page by page, 20 ms).
class PrefaultedBuffer {
 public:
  // Null when the memory cannot be had.
  static std::unique_ptr<PrefaultedBuffer> Allocate(size_t size);
  ~PrefaultedBuffer();

  PrefaultedBuffer(const PrefaultedBuffer&) = delete;
  PrefaultedBuffer& operator=(const PrefaultedBuffer&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  PrefaultedBuffer(void* mapping, size_t mapped, uint8_t* data, size_t size)
      : mapping_(mapping), mapped_(mapped), data_(data), size_(size) {}

  void* mapping_;
  size_t mapped_;
  uint8_t* data_;
  size_t size_;
};

}  // namespace platform
