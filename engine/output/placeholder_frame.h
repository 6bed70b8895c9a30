#pragma once

#include <cstdint>
#include <vector>

#include "platform/drawing_surface.h"

struct SwsContext;
class CameraOutput;

// One frame of the placeholder picture, ready to be drawn.
struct PlaceholderFrame {
  int width = 0;
  int height = 0;
  int pitch = 0;                // width x 4
  std::vector<uint8_t> pixels;  // blue, green, red, alpha; top row first
  int display_end_ms = 0;       // this frame's and all earlier frames' delays
};

// What an output keeps for its placeholder: the picture's frames, the drawing surface (made for
// one output size and format, rebuilt by the pump when they change), the cached scaler and the
// blank frame last written. Used on the pump thread, and by Open/Close while it is stopped.
struct PlaceholderState {
  PlaceholderState() = default;
  ~PlaceholderState();
  PlaceholderState(const PlaceholderState&) = delete;
  PlaceholderState& operator=(const PlaceholderState&) = delete;

  std::vector<PlaceholderFrame> frames;
  platform::DrawingSurface surface;
  int32_t surface_width = 0, surface_height = 0;
  uint32_t surface_format = 0;
  SwsContext* scaler = nullptr;
  int32_t blank_width = 0, blank_height = 0;
  // The converted placeholder or the blank frame on its way to the consumer. Never a staging
  // buffer: the decode thread may present into those at any time, and a picture it left ready
  // there must reach the device whole. Grows with the output size, not per frame.
  std::vector<uint8_t> picture;
};

// What the output pump shows while no video is active: the placeholder picture with its text,
// or the blank frame of one colour when the host asked for it. All run on the pump thread
// except Load/Free, which Open and Close run.
void LoadPlaceholderPicture(CameraOutput& output);
void FreePlaceholderPicture(CameraOutput& output);
// Draws the next placeholder, hands it over, then waits out the rest of the 0.1 s period that
// all outputs of the process share.
void DrawPlaceholderFrame(CameraOutput& output);
void WriteBlankFrame(CameraOutput& output);

// The drawing and hand-over of DrawPlaceholderFrame, without the pacing.
void DrawPlaceholderPicture(CameraOutput& output);
// Whole milliseconds to sleep when a placeholder is drawn at `now` and the last one at `last`
// (seconds); 0 when no more than 1 ms is left of the 0.1 s period.
int PlaceholderWaitMs(double now, double last);

// The text under the picture.
inline constexpr char16_t kPlaceholderText[] = u"Looking for the phone";
