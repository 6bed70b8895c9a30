#pragma once

#include "engine/base/frame_tag.h"

struct AVFrame;

// Notifications of the video decoder, all on its decode thread.
class DecoderListener {
 public:
  // The packet with this tag was taken out of the queue and is about to be decoded.
  virtual void OnPacketTaken(FrameTag tag) = 0;
  // Decoding of that packet finished; failed is false when a picture was stored in the frame
  // pool and marked ready. This is the present step.
  virtual void OnFrameDone(bool failed, FrameTag tag) = 0;
  // While a packet decodes: rows [first_row, end_row) of `picture` are final and will not change
  // (first_row 0 starts a picture). end_row -1: the rows reported for the picture being decoded
  // cannot be trusted (they came out of order or from other threads). The picture handed to
  // OnFrameDone may be another one (pictures reordered): compare the pixel data pointer.
  virtual void OnRowsDecoded(const AVFrame* /*picture*/, int /*first_row*/, int /*end_row*/) {}

 protected:
  ~DecoderListener() = default;
};
