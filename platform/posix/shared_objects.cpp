#include "platform/shared_objects.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/clock.h"

namespace platform {
namespace {

constexpr mode_t kOwnerOnly = 0600;

void SetError(int* error, int value) {
  if (error) *error = value;
}

// '/' is the one character a POSIX shared-memory name cannot hold after the first.
std::string SafePart(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '_';
  }
  return text;
}

// Maps the object and closes the descriptor (the mapping keeps the object); null on failure,
// with the reason in *error.
uint8_t* MapAndClose(int fd, size_t size, int* error) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int map_error = p == MAP_FAILED ? errno : 0;
  close(fd);
  SetError(error, map_error);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// Shared block of a NamedEvent: one word, 0 = not signalled, 1 = signalled. A zero-filled new
// object is a valid, unsignalled event, so creation needs no initialisation step.
struct EventBlock {
  std::atomic<uint32_t> state;
};

// Shared block of a NamedMutex. The pthread mutex needs initialising, which one process does:
// it claims the block by writing its pid, initialises, then publishes kReadyMagic. A claimer
// that died before publishing is taken over by the next opener.
constexpr uint32_t kReadyMagic = 0x5A4D5458;  // "ZMTX"
struct MutexBlock {
  std::atomic<uint32_t> magic;
  std::atomic<int32_t> initialiser;
  pthread_mutex_t mutex;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

EventBlock* Event(const std::unique_ptr<SharedMemory>& m) {
  return reinterpret_cast<EventBlock*>(m->data());
}
MutexBlock* Mutex(const std::unique_ptr<SharedMemory>& m) {
  return reinterpret_cast<MutexBlock*>(m->data());
}

bool InitialiseMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

bool ProcessGone(int32_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// Whether `name` still names the object open as `fd`.
bool StillNamed(const std::string& name, int fd) {
  struct stat mine {}, named {};
  const int other = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (other < 0) return false;
  const bool same = fstat(fd, &mine) == 0 && fstat(other, &named) == 0 &&
                    mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
  close(other);
  return same;
}

}  // namespace

std::string SharedObjectName(const std::string& windows_name) {
  static const std::string kGlobal = "Global\\";
  static const std::string kLocal = "Local\\";
  std::string name = windows_name;
  bool global = false;
  if (name.compare(0, kGlobal.size(), kGlobal) == 0) {
    name.erase(0, kGlobal.size());
    global = true;
  } else if (name.compare(0, kLocal.size(), kLocal) == 0) {
    name.erase(0, kLocal.size());
  }
  std::string result = "/zelvo.";
  if (!global) result += "u" + std::to_string(getuid()) + ".";
  const char* ns = std::getenv("ZELVO_OBJECT_NAMESPACE");
  if (ns && *ns) result += SafePart(ns) + ".";
  return result + SafePart(name);
}

bool RemoveSharedObject(const std::string& windows_name) {
  return shm_unlink(SharedObjectName(windows_name).c_str()) == 0;
}

// ---- SharedMemory ----

std::unique_ptr<SharedMemory> SharedMemory::OpenExisting(const std::string& windows_name,
                                                         size_t size, int* error) {
  int fd = shm_open(SharedObjectName(windows_name).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    SetError(error, errno);
    return nullptr;
  }
  struct stat st {};
  // A short object must not be mapped as if it were full size: touching the missing tail
  // would fault.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < size) {
    close(fd);
    SetError(error, EINVAL);
    return nullptr;
  }
  uint8_t* data = MapAndClose(fd, size, error);
  if (!data) return nullptr;
  return std::unique_ptr<SharedMemory>(new SharedMemory(data, size));
}

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& windows_name, size_t size,
                                                   bool* created, int* error) {
  const std::string name = SharedObjectName(windows_name);
  bool made = true;
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  }
  if (fd < 0) {
    SetError(error, errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    SetError(error, EINVAL);
    return nullptr;
  }
  // Growing zero-fills; two processes growing a new object to the same size both end with
  // the same zero-filled object.
  if (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int e = errno;
    close(fd);
    SetError(error, e);
    return nullptr;
  }
  uint8_t* data = MapAndClose(fd, size, error);
  if (!data) return nullptr;
  if (created) *created = made;
  return std::unique_ptr<SharedMemory>(new SharedMemory(data, size));
}

SharedMemory::~SharedMemory() { munmap(data_, size_); }

// ---- ObjectUse ----

ObjectUse::ObjectUse(const std::string& system_name) : name_(system_name) {
  // A last user removing the name holds the lock exclusively while it checks: an opener that
  // got in just before finds the name gone (or new) once it has its shared lock, and tries again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) return;
    int rc;
    do rc = flock(fd, LOCK_SH);
    while (rc != 0 && errno == EINTR);
    if (rc == 0 && StillNamed(name_, fd)) {
      fd_ = fd;
      return;
    }
    close(fd);
    if (rc != 0) return;  // no locks here: the object stays, as before
  }
}

ObjectUse::~ObjectUse() {
  if (fd_ < 0) return;
  // Exclusive only when no other process (or other handle here) marks it.
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0 && StillNamed(name_, fd_)) shm_unlink(name_.c_str());
  close(fd_);
}

// ---- NamedEvent ----

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::string& windows_name, int* error) {
  auto use = std::make_unique<ObjectUse>(SharedObjectName(windows_name));
  auto memory = SharedMemory::Create(windows_name, sizeof(EventBlock), nullptr, error);
  if (!memory) return nullptr;
  return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(use), std::move(memory)));
}

NamedEvent::~NamedEvent() = default;

void NamedEvent::Set() {
  EventBlock* e = Event(memory_);
  e->state.store(1, std::memory_order_release);
  Futex(&e->state, FUTEX_WAKE, INT_MAX, nullptr);
}

void NamedEvent::Reset() { Event(memory_)->state.store(0, std::memory_order_release); }

bool NamedEvent::IsSet() const { return Event(memory_)->state.load(std::memory_order_acquire); }

bool NamedEvent::Wait(int timeout_ms) {
  EventBlock* e = Event(memory_);
  const double deadline = MonotonicSeconds() + timeout_ms / 1000.0;
  for (;;) {
    if (e->state.load(std::memory_order_acquire) != 0) return true;
    double left = deadline - MonotonicSeconds();
    if (left <= 0) return false;
    timespec ts{static_cast<time_t>(left), static_cast<long>((left - static_cast<time_t>(left)) * 1e9)};
    Futex(&e->state, FUTEX_WAIT, 0, &ts);  // wakes on Set, time-out, signal or a changed word
  }
}

// ---- NamedMutex ----

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& windows_name, int* error) {
  auto use = std::make_unique<ObjectUse>(SharedObjectName(windows_name));
  auto memory = SharedMemory::Create(windows_name, sizeof(MutexBlock), nullptr, error);
  if (!memory) return nullptr;
  MutexBlock* b = Mutex(memory);
  const int32_t self = static_cast<int32_t>(getpid());
  const double deadline = MonotonicSeconds() + 2.0;
  while (b->magic.load(std::memory_order_acquire) != kReadyMagic) {
    int32_t owner = b->initialiser.load(std::memory_order_acquire);
    bool claim = owner == 0 || (owner != self && ProcessGone(owner));
    if (claim && b->initialiser.compare_exchange_strong(owner, self)) {
      if (!InitialiseMutex(&b->mutex)) {
        b->initialiser.store(0, std::memory_order_release);
        SetError(error, EINVAL);
        return nullptr;
      }
      b->magic.store(kReadyMagic, std::memory_order_release);
      break;
    }
    if (MonotonicSeconds() > deadline) {
      SetError(error, ETIMEDOUT);
      return nullptr;
    }
    SleepMilliseconds(1);
  }
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(use), std::move(memory)));
}

NamedMutex::~NamedMutex() {
  if (holder_.load() == static_cast<long>(gettid())) Unlock();
  memory_.reset();  // before the use mark may remove the name
}

bool NamedMutex::Lock(int timeout_ms) {
  pthread_mutex_t* m = &Mutex(memory_)->mutex;
  // Timed lock against the realtime clock: it is the form every tool (sanitizers included)
  // knows; a clock step only lengthens or shortens this one wait.
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += timeout_ms / 1000;
  until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  int rc = pthread_mutex_timedlock(m, &until);
  if (rc == EOWNERDEAD) {
    // The holder died; what it guarded is plain data that the next writer overwrites.
    pthread_mutex_consistent(m);
    rc = 0;
  }
  if (rc != 0) return false;
  holder_.store(static_cast<long>(gettid()));
  return true;
}

void NamedMutex::Unlock() {
  holder_.store(0);
  pthread_mutex_unlock(&Mutex(memory_)->mutex);
}

}  // namespace platform
