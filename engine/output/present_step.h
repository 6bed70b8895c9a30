#pragma once

#include "engine/base/frame_tag.h"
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
  PresentStep() = default;
  ~PresentStep() = default;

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

 private:
  PictureConverter converter_;
  PictureConverter preview_converter_;
};
