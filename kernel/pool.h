#pragma once
// Pool memory with tags. Every allocation is counted under its tag, so a test or the host can
// check that a driver gave back everything it took.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "kernel/status.h"

using POOL_FLAGS = uint64_t;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x0000000000000040ULL;
constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x0000000000000002ULL;

// The tag as pool-tracking tools show it: "SyAu" is the bytes 'S','y','A','u' in memory order.
constexpr uint32_t PoolTag(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

// Zeroed unless POOL_FLAG_UNINITIALIZED; nullptr when memory runs out (or a failure is injected).
void* ExAllocatePool2(POOL_FLAGS flags, SIZE_T size, uint32_t tag);
void ExFreePoolWithTag(void* p, uint32_t tag);
void ExFreePool(void* p);

namespace kernel {

struct PoolUsage {
  int64_t allocations = 0;
  int64_t bytes = 0;
};
PoolUsage PoolTagUsage(uint32_t tag);
std::map<uint32_t, PoolUsage> PoolUsageByTag();  // tags with something outstanding
std::string PoolTagText(uint32_t tag);

// Makes the allocation with `tag` after `skip` successful ones fail, once.
void InjectPoolFailure(uint32_t tag, int skip = 0);
void ClearPoolFailures();

// Base for objects that live in pool memory: `new (POOL_FLAG_NON_PAGED, tag) T(...)` gives
// nullptr when memory runs out, and delete gives the memory back under its tag.
class PoolObject {
 public:
  static void* operator new(size_t size, POOL_FLAGS flags, uint32_t tag) noexcept {
    return ExAllocatePool2(flags, size, tag);
  }
  static void operator delete(void* p) { ExFreePool(p); }
  static void operator delete(void* p, POOL_FLAGS, uint32_t) { ExFreePool(p); }
  static void* operator new(size_t) = delete;
};

}  // namespace kernel
