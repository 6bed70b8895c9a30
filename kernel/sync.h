#pragma once
// Spin locks and events.

#include <condition_variable>
#include <mutex>

#include "kernel/status.h"

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL DISPATCH_LEVEL = 2;

// A spin lock; held code must not block or allocate paged memory. Raises the IRQL the
// current thread reports while held.
struct KSPIN_LOCK {
  std::mutex mutex;
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql);
KIRQL KeGetCurrentIrql();

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
  std::mutex mutex;
  std::condition_variable cv;
  EVENT_TYPE type = NotificationEvent;
  bool signaled = false;
};
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous state.
LONG KeSetEvent(KEVENT* event, LONG increment, BOOLEAN wait);
void KeClearEvent(KEVENT* event);
// timeout in 100-ns units, negative = relative (the only form used here); nullptr waits for
// ever. STATUS_SUCCESS or STATUS_TIMEOUT. A synchronization event is reset by the wait.
NTSTATUS KeWaitForSingleObject(KEVENT* event, const LONGLONG* timeout);

namespace kernel {
// Marks the calling thread as running at `irql` for the scope (timer callbacks run at dispatch).
class ScopedIrql {
 public:
  explicit ScopedIrql(KIRQL irql);
  ~ScopedIrql();

 private:
  KIRQL old_;
};
}  // namespace kernel
