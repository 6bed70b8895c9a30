#pragma once

#include <cstdint>

#include "engine/base/frame_tag.h"
#include "engine/output/band_converter.h"
#include "engine/output/picture_converter.h"

struct AVFrame;
class CameraOutput;
class FramePool;
class HostEvents;

// Turns the newest ready picture of a frame pool into what the consumer asked for: fitted
// without distortion, converted straight into a channel or staging buffer, handed to the
// preview image when this instance has the preview flag, and reported to the host.
// Holds the output and preview converters of one camera instance.
class PresentStep {
 public:
  PresentStep();
  ~PresentStep();

  PresentStep(const PresentStep&) = delete;
  PresentStep& operator=(const PresentStep&) = delete;

  // Frame timing of the instance, all on the decode thread: packet_taken is set when the
  // decoder takes a packet; decode and present times are measured here and sent back to the
  // phone with the next FrameFeedback.
  struct Timing {
    double packet_taken = 0.0;
    double decode_time = 0.0;
    float present_time = 0.0f;
  };

  // One call per decoded packet, on the decode thread.
  void Present(bool failed, FramePool& pool, CameraOutput& output, bool preview_flag,
               HostEvents* host_events, Timing& timing);

  // While a packet decodes (decode thread): rows [first_row, end_row) of `picture` are final;
  // end_row -1 when the rows reported for it cannot be trusted. A same-size picture is then
  // converted into a free channel buffer as its rows come, and Present only finishes it.
  void OnRowsDecoded(const AVFrame* picture, int first_row, int end_row, CameraOutput& output);
  // Joins the band thread (when the decoder is gone); the next picture starts it again.
  void StopBands() { bands_.Stop(); }
  // Pictures published from rows converted while they decoded (for tests).
  int converted_ahead() const { return converted_ahead_; }

 private:
  // The channel buffer and layout a band conversion writes, as the output stood at its start.
  struct BandPlan {
    int buffer = -1;
    int64_t width = 0, height = 0;
    uint32_t format = 0;
    int64_t size = 0;
  };

  bool BeginBands(const AVFrame& picture, CameraOutput& output);
  // True when the band conversion of this very picture, into the output as it stands now, is
  // complete: then only publishing is left.
  bool FinishBands(const AVFrame& picture, const CameraOutput& output);
  // After the picture is published (or not): preview, size report, release, timing.
  void Finish(AVFrame* picture, FramePool& pool, bool preview, HostEvents* host_events,
              Timing& timing);

  BandConverter bands_;
  BandPlan band_plan_;
  // The decoding picture as it will be output: its header with the size cropped, sharing its
  // pixels (never freed through this copy).
  AVFrame* band_view_ = nullptr;
  const AVFrame* band_source_ = nullptr;  // the decoder's picture the view was made from
  int converted_ahead_ = 0;
  PictureConverter converter_;
  PictureConverter preview_converter_;
};
