#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/output/picture_converter.h"

struct AVFrame;

// Converts a picture into its target band by band on a thread of its own while the decoder is
// still producing the rows below, so that once the last row is decoded only the last band is
// left to convert. Begin, Advance, Finish and Abandon are called from one thread (the decode
// thread); the pixels a band covers must not change after Advance reports them.
class BandConverter {
 public:
  BandConverter() = default;
  ~BandConverter();  // Stop

  BandConverter(const BandConverter&) = delete;
  BandConverter& operator=(const BandConverter&) = delete;

  // How bands are converted: row by row into the same rows (any band, any thread), or as
  // swscale slices that scale and must come one after the other.
  enum class Mode { kRows, kSlices };

  // Starts on a new picture (abandoning any earlier one). False when the thread cannot start;
  // nothing is converted then.
  bool Begin(const AVFrame* picture, int picture_height, const PictureConverter::Target& target,
             Mode mode);
  // Rows [0, end_row) of the picture are final.
  void Advance(int end_row);
  // Converts what the thread has not taken and waits for the band under way. False when not
  // all rows were reported or a band failed; the target then holds an unfinished picture.
  bool Finish();
  // Stops converting the picture; once it returns the thread no longer reads or writes it.
  void Abandon();
  // Joins the thread; the next Begin starts it again.
  void Stop();

  bool active() const { return active_; }
  const AVFrame* picture() const { return picture_; }

 private:
  void Run();
  bool Convert(const AVFrame* picture, const PictureConverter::Target& target, int first, int end);

  // Set by Begin on the calling thread, read by the converting thread under lock_.
  const AVFrame* picture_ = nullptr;
  PictureConverter::Target target_;
  Mode mode_ = Mode::kRows;
  int rows_ = 0;  // of the picture
  PictureConverter slices_;  // used by one thread at a time: slices never overlap
  bool active_ = false;  // the caller's view: a picture is under way

  std::mutex lock_;
  std::condition_variable work_;  // the converting thread waits here for rows
  std::condition_variable done_;  // the caller waits here for the converting thread
  std::thread thread_;
  bool stopping_ = false;
  bool converting_ = false;  // a picture is being converted; guarded by lock_
  bool busy_ = false;        // the thread is inside a band, without the lock
  bool failed_ = false;
  bool finishing_ = false;
  int rows_final_ = 0;  // reported final by the decoder
  int rows_done_ = 0;   // converted
  int rows_taken_ = 0;  // converted, or in the band under way
};
