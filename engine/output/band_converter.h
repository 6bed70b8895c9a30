#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/output/picture_converter.h"

// Converts a picture into its target on a thread of its own while the decoder is still writing
// the rows below, so that when the picture is done only its last rows are left: the decode
// thread converts those itself (Finish). The decode thread makes rows available (RowsReady);
// either thread claims a run of them through one atomic word, so no row is converted twice and
// no lock is taken. The thread is woken once a picture, at its first rows, and then looks for
// more on its own timer.
//
// Begin, RowsReady, Finish and Abandon are the decode thread's; the converting thread only
// claims rows of the current picture.
class BandConverter {
 public:
  BandConverter() = default;
  ~BandConverter();  // Stop.

  BandConverter(const BandConverter&) = delete;
  BandConverter& operator=(const BandConverter&) = delete;

  // Starts the converting thread unless it runs; false when it cannot be started.
  bool Start();
  // Stops and joins the thread; a picture in hand is abandoned first.
  void Stop();

  // A new picture; the previous one must have been finished or abandoned. The job's planes and
  // target must stay valid until then.
  void Begin(const PictureConverter::RowJob& job);
  // Rows [0, rows) of the picture are final.
  void RowsReady(int rows);
  // Converts the rows nobody claimed and waits for the thread's; true when the whole picture
  // was made available and converted.
  bool Finish();
  // Claims what is left without converting it and waits for the rows the thread is on.
  void Abandon();
  // Between Begin and Finish or Abandon.
  bool busy() const { return busy_; }

 private:
  void Run();
  // Claims up to `most` available rows (all of them for a negative `most`) and converts them
  // unless `convert` is false; false when there was nothing to claim.
  bool ClaimRows(int most, bool convert);
  // Waits until every claimed row has been converted.
  void WaitForClaimed();

  // Sequence (16 bits) | rows claimed (24) | rows available (24). The sequence changes with
  // each picture, so a claim made for one picture never succeeds on the next.
  std::atomic<uint64_t> rows_{0};
  std::atomic<uint32_t> converted_{0};  // rows of the current picture converted
  std::atomic<bool> failed_{false};     // a run of rows could not be converted
  std::atomic<uint32_t> wakes_{0};      // changed to wake the thread
  std::atomic<bool> stopping_{false};
  std::atomic<bool> open_{false};       // a picture is between Begin and Finish or Abandon
  PictureConverter::RowJob job_;  // written by Begin before any of its rows is available
  std::thread thread_;
  // Decode thread only.
  bool busy_ = false;
  uint16_t sequence_ = 0;
  int available_ = 0;
  bool woken_ = false;  // the thread was woken for this picture
};
