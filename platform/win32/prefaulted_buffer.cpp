/*
 * Allocates zeroed memory directly from VirtualAlloc, in large pages where the process can get
 * them and in plain pages otherwise. The returned object owns the mapping and releases it in its
 * destructor.
 */
#include "platform/prefaulted_buffer.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace platform {
namespace {

// Large pages need the "lock pages in memory" right; a process without it gets plain pages.
void* AllocateLargePages(size_t size, size_t* mapped) {
  const size_t large = GetLargePageMinimum();
  // The minimum is 0 where large pages are unsupported; the second test keeps the rounding sum
  // below from wrapping.
  if (large == 0 || size > SIZE_MAX - large) return nullptr;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return nullptr;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // AdjustTokenPrivileges can succeed without granting the right, so the last error decides, read
  // before CloseHandle can change it.
  const bool granted = LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &privileges.Privileges[0].Luid) &&
                       AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
                       GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  if (!granted) return nullptr;
  // Large-page sizes must be whole multiples: with 2 MiB pages, a request for 5 MiB maps 6 MiB.
  const size_t rounded = (size + large - 1) / large * large;
  void* p = VirtualAlloc(nullptr, rounded, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE);
  if (p) *mapped = rounded;
  return p;
}

}  // namespace

std::unique_ptr<PrefaultedBuffer> PrefaultedBuffer::Allocate(size_t size) {
  if (size == 0) return nullptr;
  size_t mapped = size;
  void* mapping = AllocateLargePages(size, &mapped);
  if (!mapping) {
    mapped = size;
    mapping = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  }
  if (!mapping) return nullptr;
  // Touch every page now, so the hot path never faults.
  std::memset(mapping, 0, size);
  std::unique_ptr<PrefaultedBuffer> buffer(
      new (std::nothrow) PrefaultedBuffer(mapping, mapped, static_cast<uint8_t*>(mapping), size));
  // No object took ownership, so the mapping is released here.
  if (!buffer) VirtualFree(mapping, 0, MEM_RELEASE);
  return buffer;
}

PrefaultedBuffer::~PrefaultedBuffer() { VirtualFree(mapping_, 0, MEM_RELEASE); }

}  // namespace platform
