#include "engine/output/band_converter.h"

#include <algorithm>
#include <system_error>

namespace {

// Rows gathered before the converting thread is woken: fewer wake-ups than one per decoded
// band, and still most of the picture converted before its last row is decoded.
constexpr int kRowsPerWake = 64;

}  // namespace

BandConverter::~BandConverter() { Stop(); }

bool BandConverter::Begin(const AVFrame* picture, int picture_height,
                          const PictureConverter::Target& target, Mode mode) {
  Abandon();
  std::unique_lock<std::mutex> hold(lock_);
  if (!thread_.joinable()) {
    stopping_ = false;
    try {
      thread_ = std::thread(&BandConverter::Run, this);
    } catch (const std::system_error&) {
      return false;
    }
  }
  picture_ = picture;
  target_ = target;
  mode_ = mode;
  rows_ = picture_height;
  converting_ = true;
  failed_ = false;
  finishing_ = false;
  rows_final_ = 0;
  rows_done_ = 0;
  rows_taken_ = 0;
  active_ = true;
  return true;
}

void BandConverter::Advance(int end_row) {
  if (!active_) return;
  std::lock_guard<std::mutex> hold(lock_);
  rows_final_ = std::min(std::max(rows_final_, end_row), rows_);
  if (!busy_ && (rows_final_ - rows_done_ >= kRowsPerWake || rows_final_ == rows_)) {
    work_.notify_one();
  }
}

bool BandConverter::Finish() {
  if (!active_) return false;
  std::unique_lock<std::mutex> hold(lock_);
  const bool whole = rows_final_ == rows_;
  // The rows the converting thread has not taken are converted here, so the picture never
  // waits for a thread the scheduler has not run yet; only a band under way is waited for.
  finishing_ = true;
  // Slices go one after the other: wait for the one under way before taking the rest.
  if (mode_ == Mode::kSlices) done_.wait(hold, [this] { return !busy_; });
  const int first = busy_ ? rows_taken_ : rows_done_;
  const AVFrame* picture = picture_;
  const PictureConverter::Target target = target_;
  const int end = rows_;
  hold.unlock();
  bool ok = whole && !failed_ && Convert(picture, target, first, end);
  hold.lock();
  done_.wait(hold, [this] { return !busy_; });
  ok = ok && !failed_;
  converting_ = false;
  active_ = false;
  picture_ = nullptr;
  return ok;
}

void BandConverter::Abandon() {
  if (!active_) return;
  std::unique_lock<std::mutex> hold(lock_);
  converting_ = false;
  done_.wait(hold, [this] { return !busy_; });
  active_ = false;
  picture_ = nullptr;
}

void BandConverter::Stop() {
  Abandon();
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BandConverter::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_.wait(hold, [this] {
      if (stopping_) return true;
      if (!converting_ || failed_ || finishing_) return false;
      const int pending = rows_final_ - rows_done_;
      return pending >= kRowsPerWake || (pending > 0 && rows_final_ == rows_);
    });
    if (stopping_) return;
    // Bands start on even rows (chroma rows are shared by two); the last may end on an odd one.
    int end = rows_final_;
    if (end < rows_) end &= ~1;
    if (end <= rows_done_) {  // cannot happen with the wake rule above; never spin on it
      failed_ = true;
      continue;
    }
    const int first = rows_done_;
    const AVFrame* picture = picture_;
    const PictureConverter::Target target = target_;
    rows_taken_ = end;
    busy_ = true;
    hold.unlock();
    const bool ok = Convert(picture, target, first, end);
    hold.lock();
    busy_ = false;
    if (ok) {
      rows_done_ = end;
    } else {
      failed_ = true;
    }
    done_.notify_all();
  }
}

bool BandConverter::Convert(const AVFrame* picture, const PictureConverter::Target& target,
                            int first, int end) {
  if (mode_ == Mode::kSlices) return slices_.ConvertSlice(*picture, target, first, end);
  return PictureConverter::ConvertRows(*picture, target, first, end);
}
