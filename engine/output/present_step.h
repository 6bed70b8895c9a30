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
//
// An unscaled picture whose rows the decoder hands over while it decodes is converted band by
// band into the buffer chosen at its first rows (BandConverter), and only published once
// decoded; every other picture is converted whole once decoded. Which way each picture went is
// counted, and each kind of stream's counts are recorded as a diagnostic when the kind changes.
class PresentStep {
 public:
  // The way a picture went: by bands, or whole for a reason (1 to 3 are the decoder's,
  // DecoderListener::RowsRefusal).
  enum Path : int {
    kBands = 0,
    kScaled = 4,        // fitted at another size than decoded
    kNotByRows = 5,     // a conversion libyuv cannot make row by row (full range into YUV, ...)
    kNoBuffer = 6,      // no usable format or free buffer at the first rows, or no thread
    kChanged = 7,       // the buffers were cleared or written, or the format changed, meanwhile
    kOtherPicture = 8,  // not every row came, or the picture decoded is not the one they were of
    kSmall = 9,         // small enough that converting it whole once decoded costs less
  };
  // Pictures of the current kind (picture size, output size and format) by the way they went.
  struct PathCounts {
    uint32_t bands = 0;
    uint32_t whole = 0;
    int last_reason = 0;  // of the last whole picture
    int last_path = -1;   // of the last picture
  };

  // Pictures of fewer pixels are converted whole once decoded. At 1280x720 a conversion takes
  // 0.1-0.6 ms, about what the band thread's wake-up and looks cost; on two processors, where it
  // competes with the receive thread and the consumer, the band path measured slower there in
  // latency and CPU.
  static constexpr int64_t kBandMinPixels = int64_t{1280} * 720 + 1;

  explicit PresentStep(int64_t band_min_pixels = kBandMinPixels)
      : band_min_pixels_(band_min_pixels) {}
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

  // Decode thread, while a packet decodes (DecoderListener): rows [0, rows) of `picture` are
  // final, or the packet gives no rows for `reason`.
  void RowsDecoded(const AVFrame& picture, int rows, CameraOutput& output);
  void RowsRefused(int reason);

  // One call per decoded packet, on the decode thread; ends the packet's rows.
  void Present(bool failed, FramePool& pool, CameraOutput& output, bool preview_flag,
               HostEvents* host_events, Timing& timing);

  const PathCounts& path_counts() const { return counts_; }

 private:
  // Chooses the buffer and starts converting by bands; false with rows_reason_ set when not.
  bool StartBands(const AVFrame& picture, CameraOutput& output);
  // Finishes the bands and publishes the picture; false with rows_reason_ set when it is not
  // the picture they were of or the buffers changed meanwhile.
  bool PublishBands(const AVFrame& picture, FrameTag tag, CameraOutput& output);
  // Drops the bands of a picture that is not published.
  void EndBands(CameraOutput& output);
  void PresentWhole(const AVFrame& picture, FrameTag tag, CameraOutput& output);
  void CountPath(int path, const AVFrame& picture, const CameraOutput& output);

  const int64_t band_min_pixels_;
  PictureConverter converter_;
  PictureConverter preview_converter_;
  BandConverter bands_;

  // Decode thread: the rows of the packet being decoded.
  enum class Rows { kNone, kConverting, kRefused };
  Rows rows_ = Rows::kNone;
  int rows_reason_ = 0;
  PictureConverter::RowJob band_job_;
  struct BandBuffer {
    int index = -1;
    uint64_t generation = 0;
    int64_t width = 0, height = 0;
    uint32_t format = 0;
    uint32_t size = 0;
  };
  BandBuffer band_buffer_;

  struct Kind {
    int width = 0, height = 0;
    int64_t output_width = 0, output_height = 0;
    uint32_t format = 0;
    bool operator==(const Kind&) const = default;
  };
  Kind kind_;
  PathCounts counts_;
};
