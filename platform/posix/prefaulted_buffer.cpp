#include "platform/prefaulted_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace platform {

namespace {
constexpr size_t kLargePage = size_t{2} << 20;
}

std::unique_ptr<PrefaultedBuffer> PrefaultedBuffer::Allocate(size_t size) {
  if (size == 0 || size > SIZE_MAX - kLargePage) return nullptr;
  // One large page more, so the buffer can start on a large-page boundary.
  const size_t mapped = size + kLargePage;
  void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const uintptr_t start =
      (reinterpret_cast<uintptr_t>(mapping) + kLargePage - 1) & ~(uintptr_t{kLargePage} - 1);
  uint8_t* data = reinterpret_cast<uint8_t*>(start);
  // Only a hint: without transparent large pages the buffer is touched page by page.
  madvise(data, size, MADV_HUGEPAGE);
  std::memset(data, 0, size);
  std::unique_ptr<PrefaultedBuffer> buffer(new (std::nothrow)
                                               PrefaultedBuffer(mapping, mapped, data, size));
  if (!buffer) munmap(mapping, mapped);
  return buffer;
}

PrefaultedBuffer::~PrefaultedBuffer() { munmap(mapping_, mapped_); }

}  // namespace platform
