#pragma once
// H.264 (libx264) or HEVC (libx265) encoder set up like a phone app streaming live: no B-frames,
// zero latency, one access unit out per picture in, parameter sets repeated on every keyframe.

#include <cstdint>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace sim {

enum VideoCodec : uint32_t { kCodecH264 = 1, kCodecHevc = 2 };

class VideoEncoder {
 public:
  VideoEncoder();
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // (Re)opens for the given codec, size (even), frame rate and slices per picture, at about a
  // phone's bit rate (about 10 Mbit/s at 1080p30, 30 at 2160p30).
  bool Open(uint32_t codec, int width, int height, float rate, int slices, std::string* error);
  // The picture to draw into before Encode (made writable again if the encoder still holds it);
  // null before a successful Open.
  AVFrame* Picture();
  // Encodes the picture numbered `index`; on success *data/*size hold one access unit, valid
  // until the next call, and *picture_index the number of the picture it carries, which may be
  // an earlier one when the encoder holds pictures back (size 0: nothing came out this time).
  bool Encode(int64_t index, const uint8_t** data, size_t* size, int64_t* picture_index,
              bool* keyframe, std::string* error);

 private:
  void Close();

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

}  // namespace sim
