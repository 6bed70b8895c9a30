#pragma once
// Named shared memory, manual-reset events and mutexes shared between processes: named file
// mappings, events and mutexes on Windows, POSIX shared memory standing in for them elsewhere.
// Names are given the Windows way ("Global\NAME", "Local\NAME") and mapped by SharedObjectName.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// "Global\NAME" -> "/zelvo.NAME", "Local\NAME" -> "/zelvo.u<uid>.NAME". With
// $ZELVO_OBJECT_NAMESPACE=N (non-empty): "/zelvo.N.NAME" and "/zelvo.u<uid>.N.NAME".
// A name without either prefix is treated as "Local\". On Windows the name stays as given
// ("Global\N.NAME" with a namespace).
std::string SharedObjectName(const std::string& windows_name);

// Removes a named object (shared memory, event or mutex) from the system; openers that still
// map it keep their mapping. Returns false when it did not exist. (A Windows name lives as long
// as any handle to it; there this only tells whether it exists.)
bool RemoveSharedObject(const std::string& windows_name);

// A named block of shared memory, mapped read-write.
class SharedMemory {
 public:
  // Maps an existing object of at least `size` bytes. Fails (nullptr, *error = errno-style code,
  // the system's error code on Windows) when it does not exist or is smaller: ENOENT, or EINVAL
  // for a short object (ERROR_FILE_NOT_FOUND, ERROR_INVALID_PARAMETER).
  static std::unique_ptr<SharedMemory> OpenExisting(const std::string& windows_name, size_t size,
                                                    int* error = nullptr);
  // Creates the object (owner-only) or opens the existing one, grows it to `size` bytes when it
  // is smaller (Windows cannot grow one: a smaller existing object fails), and maps it.
  // *created tells whether this call made it.
  static std::unique_ptr<SharedMemory> Create(const std::string& windows_name, size_t size,
                                              bool* created = nullptr, int* error = nullptr);
  ~SharedMemory();  // Unmaps; the name stays until RemoveSharedObject.

  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  SharedMemory(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_;
  size_t size_;
#ifdef _WIN32
  static std::unique_ptr<SharedMemory> Map(void* mapping, size_t size, int* error);
  void* mapping_ = nullptr;  // the file mapping's handle: its name lives while a handle does
#endif
};

// Manual-reset event (a named event on Windows, a small shared object elsewhere). Either side may
// create it; a fresh one is not signalled. Holds no lock, so a process that dies cannot block the
// other side.
class NamedEvent {
 public:
  static std::unique_ptr<NamedEvent> Create(const std::string& windows_name, int* error = nullptr);
  ~NamedEvent();

  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Returns true when the event is (or becomes) signalled within timeout_ms.
  bool Wait(int timeout_ms);

 private:
#ifdef _WIN32
  explicit NamedEvent(void* event) : event_(event) {}
  void* event_;
#else
  explicit NamedEvent(std::unique_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}
  std::unique_ptr<SharedMemory> memory_;
#endif
};

// Process-shared mutex with a timed lock. A holder that dies leaves it to the next locker,
// which gets it normally.
class NamedMutex {
 public:
  static std::unique_ptr<NamedMutex> Create(const std::string& windows_name, int* error = nullptr);
  ~NamedMutex();  // Unlocks when the destroying thread still holds it.

  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // true when the lock was obtained within timeout_ms (also after a holder died).
  bool Lock(int timeout_ms);
  void Unlock();

 private:
#ifdef _WIN32
  explicit NamedMutex(void* mutex) : mutex_(mutex) {}
  void* mutex_;
#else
  explicit NamedMutex(std::unique_ptr<SharedMemory> memory) : memory_(std::move(memory)) {}
  std::unique_ptr<SharedMemory> memory_;
#endif
  // Thread id of the holder in this process. Unmapping a held mutex would hide it from the
  // kernel's clean-up of dead holders, so the destructor lets go first.
  std::atomic<long> holder_{0};
};

}  // namespace platform
