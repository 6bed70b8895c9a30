#pragma once
// Counts every heap allocation in the process while enabled: C++ new as well as FFmpeg's own
// C allocations (av_malloc is posix_memalign or malloc underneath). Under AddressSanitizer,
// which owns malloc, its allocation hook counts; otherwise the malloc family is replaced here.
// ThreadSanitizer's hook misses operator new and most of FFmpeg's allocations, so the count
// means nothing there: kAllocationsCountable is false and tests skip. So on Windows, whose
// static C runtime's malloc cannot be replaced.
//
// It replaces malloc: include it in exactly one source file of a test program.

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace test_support {
namespace allocation_count_detail {
inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};
[[maybe_unused]] inline void Count() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
}
}  // namespace allocation_count_detail

#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
constexpr bool kAllocationsCountable = false;
#else
constexpr bool kAllocationsCountable = true;
#endif

inline void CountAllocations(bool on) { allocation_count_detail::counting = on; }
inline long AllocationCount() { return allocation_count_detail::allocations.load(); }
// The count so far, which starts again at 0.
inline long TakeAllocationCount() { return allocation_count_detail::allocations.exchange(0); }

}  // namespace test_support

#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
// Nothing to hook.
#elif defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
namespace {
const int g_allocation_hooks_installed = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, size_t) { test_support::allocation_count_detail::Count(); },
    [](const volatile void*) {});
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
  test_support::allocation_count_detail::Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  test_support::allocation_count_detail::Count();
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  test_support::allocation_count_detail::Count();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  test_support::allocation_count_detail::Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}  // extern "C"
#endif
