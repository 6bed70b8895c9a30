#pragma once
// Allocation failures on demand, on the thread that asks for them: with t_allocations_left at
// n, the n-th allocation from then on throws std::bad_alloc. Code loaded into the program (the
// engine library included) allocates through these too.
//
// It replaces operator new: include it in exactly one source file of a test program.

#include <cstdlib>
#include <new>

inline thread_local long t_allocations_left = 0;

void* operator new(std::size_t size) {
  if (t_allocations_left > 0 && --t_allocations_left == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Replaced too, so that a sanitizer's own nothrow form never hands out what the delete below
// frees.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_allocations_left > 0 && --t_allocations_left == 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace test_support {

// For k = 1, 2, ...: `prepare()`, then `step(k)` with its k-th allocation failing, until a step
// makes fewer than k allocations. The step should allocate nothing but what it tests (a gtest
// message streamed after an expectation is built only when it fails).
template <typename Prepare, typename Step>
void FailEachAllocation(Prepare prepare, Step step) {
  for (long k = 1;; ++k) {
    prepare();
    t_allocations_left = k;
    step(k);
    const bool hit = t_allocations_left == 0;
    t_allocations_left = 0;
    if (!hit) return;
  }
}

template <typename Step>
void FailEachAllocation(Step step) {
  FailEachAllocation([] {}, step);
}

}  // namespace test_support
