#include "engine/output/band_converter.h"

#include <algorithm>
#include <system_error>

#include "platform/clock.h"
#include "platform/thread_name.h"

namespace {

constexpr uint64_t kRowMask = (uint64_t{1} << 24) - 1;
constexpr int kClaimedShift = 24;
constexpr int kSequenceShift = 48;

// Rows the thread takes at a time: small, so the decode thread finishing the picture seldom
// waits for it, and even, so every run starts on a row with its own chroma row.
constexpr int kRunRows = 32;

// The decode thread wakes the thread once a picture, at its first rows; from then on the thread
// looks for rows on a timer of its own until the picture is finished. Waking a thread costs the
// waker a system call and, on a virtual machine, an interrupt to the other processor: on the
// decode thread that costs more than the rows it would leave.
// Where the system sleeps no less than a millisecond (Windows), the thread looks that often.
constexpr int kLookIntervalUs = 250;

int Claimed(uint64_t word) { return static_cast<int>((word >> kClaimedShift) & kRowMask); }
int Available(uint64_t word) { return static_cast<int>(word & kRowMask); }

}  // namespace

BandConverter::~BandConverter() { Stop(); }

bool BandConverter::Start() {
  if (thread_.joinable()) return true;
  stopping_.store(false, std::memory_order_relaxed);
  try {
    thread_ = std::thread(&BandConverter::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void BandConverter::Stop() {
  if (busy_) Abandon();
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_release);
  wakes_.fetch_add(1, std::memory_order_release);
  wakes_.notify_all();
  thread_.join();
}

void BandConverter::Begin(const PictureConverter::RowJob& job) {
  job_ = job;
  ++sequence_;
  available_ = 0;
  woken_ = false;
  busy_ = true;
  open_.store(true, std::memory_order_relaxed);
  failed_.store(false, std::memory_order_relaxed);
  converted_.store(0, std::memory_order_relaxed);
  // Publishes the job with the word: a claim on it reads the job after this.
  rows_.store(uint64_t{sequence_} << kSequenceShift, std::memory_order_release);
}

void BandConverter::RowsReady(int rows) {
  if (!busy_) return;
  rows = std::min(rows, job_.height);
  if (rows <= available_) return;
  rows_.fetch_add(static_cast<uint64_t>(rows - available_), std::memory_order_release);
  available_ = rows;
  if (!woken_ && available_ < job_.height) {
    woken_ = true;
    wakes_.fetch_add(1, std::memory_order_release);
    wakes_.notify_one();
  }
}

bool BandConverter::ClaimRows(int most, bool convert) {
  uint64_t word = rows_.load(std::memory_order_acquire);
  int first, end;
  for (;;) {
    first = Claimed(word);
    const int available = Available(word);
    if (first >= available) return false;
    end = most < 0 ? available : std::min(available, first + most);
    const uint64_t claimed = (word & ~(kRowMask << kClaimedShift)) |
                             (static_cast<uint64_t>(end) << kClaimedShift);
    if (rows_.compare_exchange_weak(word, claimed, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
      break;
    }
  }
  if (convert && !PictureConverter::ConvertRows(job_, first, end - first)) {
    failed_.store(true, std::memory_order_relaxed);
  }
  converted_.fetch_add(static_cast<uint32_t>(end - first), std::memory_order_release);
  converted_.notify_all();
  return true;
}

void BandConverter::WaitForClaimed() {
  const uint32_t claimed = static_cast<uint32_t>(Claimed(rows_.load(std::memory_order_acquire)));
  uint32_t done = converted_.load(std::memory_order_acquire);
  while (done < claimed) {
    converted_.wait(done, std::memory_order_acquire);
    done = converted_.load(std::memory_order_acquire);
  }
}

bool BandConverter::Finish() {
  if (!busy_) return false;
  open_.store(false, std::memory_order_relaxed);
  ClaimRows(-1, true);
  WaitForClaimed();
  busy_ = false;
  return available_ == job_.height && !failed_.load(std::memory_order_relaxed);
}

void BandConverter::Abandon() {
  if (!busy_) return;
  open_.store(false, std::memory_order_relaxed);
  ClaimRows(-1, false);
  WaitForClaimed();
  busy_ = false;
}

void BandConverter::Run() {
  platform::NameCurrentThread("zelvo-band");
  uint32_t seen = wakes_.load(std::memory_order_acquire);
  while (!stopping_.load(std::memory_order_acquire)) {
    while (ClaimRows(kRunRows, true)) {
    }
    if (open_.load(std::memory_order_relaxed) && !stopping_.load(std::memory_order_relaxed)) {
      platform::SleepMicroseconds(kLookIntervalUs);
      continue;
    }
    wakes_.wait(seen, std::memory_order_acquire);
    seen = wakes_.load(std::memory_order_acquire);
  }
}
