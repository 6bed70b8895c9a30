/*
 * Serves tagged pool memory from the C heap by putting a 16-byte header in front of each block.
 * The header carries the tag and size that freeing needs to undo the counts made at allocation.
 * One mutex guards both the usage table and the table of injected failures, and it is not held
 * across malloc or free.
 */
#include "kernel/pool.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace kernel {
namespace {

constexpr uint32_t kMagic = 0x6C6F6F50;  // "Pool"

// 4 + 4 + 8 bytes fill the 16 exactly, so the payload keeps the 16-byte alignment of the header.
struct alignas(16) Header {
  uint32_t tag;
  uint32_t magic;
  uint64_t size;
};

struct Injection {
  uint32_t tag;
  int skip;
};

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
std::map<uint32_t, PoolUsage>& Usage() {
  static std::map<uint32_t, PoolUsage> usage;
  return usage;
}
std::map<uint32_t, int>& Injections() {
  static std::map<uint32_t, int> injections;
  return injections;
}

}  // namespace

PoolUsage PoolTagUsage(uint32_t tag) {
  std::lock_guard<std::mutex> lock(Mutex());
  auto it = Usage().find(tag);
  return it == Usage().end() ? PoolUsage{} : it->second;
}

std::map<uint32_t, PoolUsage> PoolUsageByTag() {
  std::lock_guard<std::mutex> lock(Mutex());
  std::map<uint32_t, PoolUsage> out;
  for (const auto& [tag, usage] : Usage()) {
    // Freeing leaves a tag's entry in the table with a count of 0, so such entries are filtered
    // out here.
    if (usage.allocations != 0) out[tag] = usage;
  }
  return out;
}

std::string PoolTagText(uint32_t tag) {
  std::string s;
  // Takes the low byte first, matching PoolTag: 0x6C6F6F50 gives 'P', 'o', 'o', 'l'.
  for (int i = 0; i < 4; ++i) s += static_cast<char>((tag >> (8 * i)) & 0xFF);
  return s;
}

void InjectPoolFailure(uint32_t tag, int skip) {
  std::lock_guard<std::mutex> lock(Mutex());
  Injections()[tag] = skip;
}

void ClearPoolFailures() {
  std::lock_guard<std::mutex> lock(Mutex());
  Injections().clear();
}

}  // namespace kernel

using kernel::Header;

void* ExAllocatePool2(POOL_FLAGS flags, SIZE_T size, uint32_t tag) {
  // The cap also keeps sizeof(Header) + size from wrapping round.
  if (size > (SIZE_T{1} << 40)) return nullptr;
  {
    std::lock_guard<std::mutex> lock(kernel::Mutex());
    auto it = kernel::Injections().find(tag);
    if (it != kernel::Injections().end()) {
      // With skip 2, two calls lower the count to 1 and 0, and the third finds 0, fails and
      // removes the entry.
      if (it->second-- == 0) {
        kernel::Injections().erase(it);
        return nullptr;
      }
    }
  }
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) return nullptr;
  h->tag = tag;
  h->magic = kernel::kMagic;
  h->size = size;
  if (!(flags & POOL_FLAG_UNINITIALIZED)) std::memset(h + 1, 0, size);
  std::lock_guard<std::mutex> lock(kernel::Mutex());
  auto& usage = kernel::Usage()[tag];
  usage.allocations++;
  usage.bytes += static_cast<int64_t>(size);
  return h + 1;
}

void ExFreePool(void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (h->magic != kernel::kMagic) std::abort();  // not pool memory: a bug check
  // Once cleared, this header no longer passes the check above.
  h->magic = 0;
  {
    std::lock_guard<std::mutex> lock(kernel::Mutex());
    auto& usage = kernel::Usage()[h->tag];
    usage.allocations--;
    usage.bytes -= static_cast<int64_t>(h->size);
  }
  std::free(h);
}

void ExFreePoolWithTag(void* p, uint32_t tag) {
  if (!p) return;
  if ((static_cast<Header*>(p) - 1)->tag != tag) std::abort();  // wrong tag: a bug check
  ExFreePool(p);
}
