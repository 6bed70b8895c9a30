#include "kernel/timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kernel/sync.h"

struct EX_TIMER {
  PEXT_CALLBACK callback = nullptr;
  void* context = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  bool deleting = false;
  LONGLONG due = 0;     // counter value
  LONGLONG period = 0;  // counts
  bool manual = false;
  std::thread thread;
};

namespace kernel {
namespace {

std::atomic<ManualClock*> manual_clock{nullptr};
std::atomic<LONGLONG> manual_now{0};

std::mutex set_mutex;  // order: set_mutex, then a timer's mutex, then dpc_mutex
std::set<EX_TIMER*> timers;
std::mutex dpc_mutex;
std::condition_variable dpc_cv;
int dpcs_running = 0;

constexpr LONGLONG kRealFrequency = 10'000'000;

LONGLONG RealCounter() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

LONGLONG Frequency() {
  ManualClock* m = manual_clock.load();
  return m ? m->frequency() : kRealFrequency;
}

// 100-ns units to counts, without overflow for the spans timers use.
LONGLONG ToCounts(LONGLONG hundred_ns) {
  LONGLONG f = Frequency();
  return hundred_ns / 10'000'000 * f + hundred_ns % 10'000'000 * f / 10'000'000;
}

void EnterDpc() {
  std::lock_guard<std::mutex> lock(dpc_mutex);
  ++dpcs_running;
}

void LeaveDpc() {
  std::lock_guard<std::mutex> lock(dpc_mutex);
  if (--dpcs_running == 0) dpc_cv.notify_all();
}

// Called with the timer's mutex held and the timer due: re-arms or disarms it and marks the
// callback as running before the mutex is let go, so a cancel plus flush cannot miss it.
void TakeExpiry(EX_TIMER* t) {
  EnterDpc();
  if (t->period > 0) {
    t->due += t->period;
  } else {
    t->armed = false;
  }
}

void RunCallback(EX_TIMER* t) {
  {
    ScopedIrql dispatch(DISPATCH_LEVEL);
    t->callback(t, t->context);
  }
  LeaveDpc();
}

void TimerThread(EX_TIMER* t) {
  std::unique_lock<std::mutex> lock(t->mutex);
  while (!t->deleting) {
    if (!t->armed) {
      t->cv.wait(lock);
      continue;
    }
    auto deadline = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(t->due * 100)));
    if (std::chrono::steady_clock::now() < deadline) {
      t->cv.wait_until(lock, deadline);
      continue;
    }
    TakeExpiry(t);
    lock.unlock();
    RunCallback(t);
    lock.lock();
  }
}

}  // namespace

ManualClock::ManualClock(LONGLONG frequency, LONGLONG start) : frequency_(frequency) {
  manual_now = start;
  ManualClock* expected = nullptr;
  if (!manual_clock.compare_exchange_strong(expected, this)) std::abort();
}

ManualClock::~ManualClock() { manual_clock = nullptr; }

LONGLONG ManualClock::Now() const { return manual_now.load(); }

void ManualClock::Advance(LONGLONG counts) {
  const LONGLONG target = manual_now.load() + counts;
  for (;;) {
    EX_TIMER* next = nullptr;
    LONGLONG next_due = target;
    {
      std::lock_guard<std::mutex> set_lock(set_mutex);
      for (EX_TIMER* t : timers) {
        std::lock_guard<std::mutex> lock(t->mutex);
        if (t->manual && t->armed && !t->deleting && t->due <= next_due) {
          if (!next || t->due < next_due) {
            next = t;
            next_due = t->due;
          }
        }
      }
      if (!next) break;
      if (next_due > manual_now.load()) manual_now = next_due;
      std::lock_guard<std::mutex> lock(next->mutex);
      TakeExpiry(next);
    }
    RunCallback(next);
  }
  manual_now = target;
}

int LiveTimers() {
  std::lock_guard<std::mutex> lock(set_mutex);
  return static_cast<int>(timers.size());
}

}  // namespace kernel

LONGLONG KeQueryPerformanceCounter(LONGLONG* frequency) {
  if (frequency) *frequency = kernel::Frequency();
  return kernel::manual_clock.load() ? kernel::manual_now.load() : kernel::RealCounter();
}

PEX_TIMER ExAllocateTimer(PEXT_CALLBACK callback, void* context, ULONG) {
  if (!callback) return nullptr;
  auto* t = new (std::nothrow) EX_TIMER;
  if (!t) return nullptr;
  t->callback = callback;
  t->context = context;
  t->manual = kernel::manual_clock.load() != nullptr;
  if (!t->manual) t->thread = std::thread(kernel::TimerThread, t);
  std::lock_guard<std::mutex> lock(kernel::set_mutex);
  kernel::timers.insert(t);
  return t;
}

BOOLEAN ExSetTimer(PEX_TIMER t, LONGLONG due_time, LONGLONG period, void*) {
  LONGLONG now = KeQueryPerformanceCounter(nullptr);
  LONGLONG relative = due_time < 0 ? -due_time : due_time;
  std::lock_guard<std::mutex> lock(t->mutex);
  BOOLEAN was = t->armed ? TRUE : FALSE;
  t->due = now + kernel::ToCounts(relative);
  t->period = period > 0 ? kernel::ToCounts(period) : 0;
  t->armed = true;
  t->cv.notify_all();
  return was;
}

BOOLEAN ExCancelTimer(PEX_TIMER t, void*) {
  std::lock_guard<std::mutex> lock(t->mutex);
  BOOLEAN was = t->armed ? TRUE : FALSE;
  t->armed = false;
  t->cv.notify_all();
  return was;
}

BOOLEAN ExDeleteTimer(PEX_TIMER t, BOOLEAN cancel, BOOLEAN wait, void*) {
  if (!t) return FALSE;
  BOOLEAN was;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    was = t->armed ? TRUE : FALSE;
    if (cancel) t->armed = false;
    t->deleting = true;
    t->cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(kernel::set_mutex);
    kernel::timers.erase(t);
  }
  if (t->thread.joinable()) t->thread.join();  // ends after a running callback
  if (wait) KeFlushQueuedDpcs();
  delete t;
  return was;
}

void KeFlushQueuedDpcs() {
  std::unique_lock<std::mutex> lock(kernel::dpc_mutex);
  kernel::dpc_cv.wait(lock, [] { return kernel::dpcs_running == 0; });
}
