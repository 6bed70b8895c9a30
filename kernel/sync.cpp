#include "kernel/sync.h"

#include <chrono>

namespace {
thread_local KIRQL current_irql = PASSIVE_LEVEL;
}

void KeInitializeSpinLock(KSPIN_LOCK*) {}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql) {
  lock->mutex.lock();
  *old_irql = current_irql;
  current_irql = DISPATCH_LEVEL;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql) {
  current_irql = old_irql;
  lock->mutex.unlock();
}

KIRQL KeGetCurrentIrql() { return current_irql; }

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> lock(event->mutex);
  event->type = type;
  event->signaled = state != FALSE;
}

LONG KeSetEvent(KEVENT* event, LONG, BOOLEAN) {
  std::lock_guard<std::mutex> lock(event->mutex);
  LONG previous = event->signaled ? 1 : 0;
  event->signaled = true;
  if (event->type == SynchronizationEvent) {
    event->cv.notify_one();
  } else {
    event->cv.notify_all();
  }
  return previous;
}

void KeClearEvent(KEVENT* event) {
  std::lock_guard<std::mutex> lock(event->mutex);
  event->signaled = false;
}

NTSTATUS KeWaitForSingleObject(KEVENT* event, const LONGLONG* timeout) {
  std::unique_lock<std::mutex> lock(event->mutex);
  auto ready = [event] { return event->signaled; };
  if (!timeout) {
    event->cv.wait(lock, ready);
  } else {
    LONGLONG t = *timeout < 0 ? -*timeout : *timeout;
    if (!event->cv.wait_for(lock, std::chrono::nanoseconds(t * 100), ready)) return STATUS_TIMEOUT;
  }
  if (event->type == SynchronizationEvent) event->signaled = false;
  return STATUS_SUCCESS;
}

namespace kernel {
ScopedIrql::ScopedIrql(KIRQL irql) : old_(current_irql) { current_irql = irql; }
ScopedIrql::~ScopedIrql() { current_irql = old_; }
}  // namespace kernel
