/*
 * Wraps named Windows shared memory, events and mutexes, through which processes meet by name.
 * Names for creating and opening all pass through SharedObjectName, so both sides need the same
 * ZELVO_OBJECT_NAMESPACE as well as the same name. A factory that fails returns null and stores
 * the Windows error code if the caller gave a place for it. Each returned object owns its handle
 * and closes it when destroyed.
 */
#include "platform/shared_objects.h"

#include <windows.h>

#include <cstdlib>

#include "platform/win32/wide_text.h"

namespace platform {
namespace {

void SetError(int* error, DWORD value) {
  if (error) *error = static_cast<int>(value);
}

// After the "Global\" or "Local\" prefix a kernel object name holds no further backslash.
std::string SafePart(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '_';
  }
  return text;
}

std::wstring ObjectName(const std::string& windows_name) { return win32::Widen(SharedObjectName(windows_name)); }

// Objects get the default security of the creating process: its user (and the system) only.

}  // namespace

// Keeps a leading "Global\" or "Local\", defaulting to "Local\", and puts the namespace after it.
// With namespace "t", "Global\a\b" becomes "Global\t.a_b"; with none, "a" becomes "Local\a".
std::string SharedObjectName(const std::string& windows_name) {
  static const std::string kGlobal = "Global\\";
  static const std::string kLocal = "Local\\";
  std::string name = windows_name;
  std::string prefix = kLocal;
  if (name.compare(0, kGlobal.size(), kGlobal) == 0) {
    name.erase(0, kGlobal.size());
    prefix = kGlobal;
  } else if (name.compare(0, kLocal.size(), kLocal) == 0) {
    name.erase(0, kLocal.size());
  }
  const char* ns = std::getenv("ZELVO_OBJECT_NAMESPACE");
  if (ns && *ns) prefix += SafePart(ns) + ".";
  return prefix + SafePart(name);
}

// Deletes nothing: Windows drops a named object when its last handle closes, so this reports
// whether one still exists. The three kinds share one name space and opening the wrong kind fails,
// hence the three attempts.
bool RemoveSharedObject(const std::string& windows_name) {
  const std::wstring name = ObjectName(windows_name);
  HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  if (!h) h = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (!h) h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  if (!h) return false;
  CloseHandle(h);
  return true;
}

// ---- SharedMemory ----

std::unique_ptr<SharedMemory> SharedMemory::OpenExisting(const std::string& windows_name, size_t size,
                                                         int* error) {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, ObjectName(windows_name).c_str());
  if (!mapping) {
    SetError(error, GetLastError());
    return nullptr;
  }
  // Map owns the handle from here on, and closes it even when it fails.
  return SharedMemory::Map(mapping, size, error);
}

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& windows_name, size_t size, bool* created,
                                                   int* error) {
  const uint64_t size64 = size;
  // INVALID_HANDLE_VALUE asks for memory backed by the paging file. The size travels as two 32-bit
  // halves.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                      static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64),
                                      ObjectName(windows_name).c_str());
  if (!mapping) {
    SetError(error, GetLastError());
    return nullptr;
  }
  // Read at once, before the calls in Map can replace the last error. An object that existed
  // already keeps its own size, which Map then checks.
  const bool made = GetLastError() != ERROR_ALREADY_EXISTS;
  auto memory = SharedMemory::Map(mapping, size, error);
  if (memory && created) *created = made;
  return memory;
}

// Maps the whole object and takes over the handle. A short object must not be used as if it
// were full size: touching the missing tail faults.
std::unique_ptr<SharedMemory> SharedMemory::Map(void* mapping, size_t size, int* error) {
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  MEMORY_BASIC_INFORMATION info{};
  // RegionSize counts whole pages: with 4 KiB pages, a 5000-byte object reports 8192, so a request
  // for 6000 passes and one for 9000 fails.
  const size_t mapped = view && VirtualQuery(view, &info, sizeof info) == sizeof info ? info.RegionSize : 0;
  if (!view || mapped < size) {
    // The error is fetched before the cleanup calls can overwrite it. A view that is too short has
    // no Windows error of its own.
    SetError(error, view ? ERROR_INVALID_PARAMETER : GetLastError());
    if (view) UnmapViewOfFile(view);
    CloseHandle(mapping);
    return nullptr;
  }
  std::unique_ptr<SharedMemory> memory(new SharedMemory(static_cast<uint8_t*>(view), size));
  memory->mapping_ = mapping;
  return memory;
}

SharedMemory::~SharedMemory() {
  UnmapViewOfFile(data_);
  CloseHandle(mapping_);
}

// ---- NamedEvent ----

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& windows_name, int* error) {
  // Manual reset, initially unset: once set it stays set for all waiters until Reset, so IsSet and
  // Wait do not consume it.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, ObjectName(windows_name).c_str());
  if (!event) {
    SetError(error, GetLastError());
    return nullptr;
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(event));
}

NamedEvent::~NamedEvent() { CloseHandle(event_); }

void NamedEvent::Set() { SetEvent(event_); }

void NamedEvent::Reset() { ResetEvent(event_); }

bool NamedEvent::IsSet() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }

bool NamedEvent::Wait(int timeout_ms) {
  // Negative times count as 0; cast directly, -1 would become INFINITE.
  return WaitForSingleObject(event_, timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0) == WAIT_OBJECT_0;
}

// ---- NamedMutex ----

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& windows_name, int* error) {
  // The creator does not own the mutex yet; it must call Lock like everyone else.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, ObjectName(windows_name).c_str());
  if (!mutex) {
    SetError(error, GetLastError());
    return nullptr;
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(mutex));
}

NamedMutex::~NamedMutex() {
  // Only the owning thread can release a mutex, so destruction on another thread just closes the
  // handle.
  if (holder_.load() == static_cast<long>(GetCurrentThreadId())) Unlock();
  CloseHandle(mutex_);
}

// WAIT_ABANDONED: the holder died; what it guarded is plain data that the next writer overwrites.
bool NamedMutex::Lock(int timeout_ms) {
  const DWORD r = WaitForSingleObject(mutex_, timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return false;
  holder_.store(static_cast<long>(GetCurrentThreadId()));
  return true;
}

void NamedMutex::Unlock() {
  // Cleared before the release: afterwards another thread may already have locked and stored its
  // own id, which this would erase.
  holder_.store(0);
  ReleaseMutex(mutex_);
}

}  // namespace platform
