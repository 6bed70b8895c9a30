#pragma once

#include "engine/base/frame_tag.h"

struct AVFrame;

// Notifications of the video decoder, all on its decode thread.
class DecoderListener {
 public:
  // Why a packet's rows are not handed over while it decodes (OnRowsRefused).
  enum RowsRefusal : int {
    kRowsSlices = 1,   // not exactly one slice: slice threads would report rows out of order
    kRowsCodec = 2,    // HEVC or a hardware decoder
    kRowsPicture = 3,  // not an 8-bit 4:2:0 frame picture, or rows came out of order
  };

  // The packet with this tag was taken out of the queue and is about to be decoded. announced:
  // PushPacket returned true for it, so its pusher has already told the phone.
  virtual void OnPacketTaken(FrameTag tag, bool announced) = 0;
  // While that packet decodes: rows [0, rows) of `picture` are final. `picture` holds the
  // decoder's planes with the stream's size, format and colours; the picture stored in the pool
  // afterwards normally shares those planes.
  virtual void OnRowsDecoded(const AVFrame& /*picture*/, int /*rows*/) {}
  // The packet gave no rows while decoding, for this reason; before OnFrameDone.
  virtual void OnRowsRefused(int /*reason*/) {}
  // Decoding of that packet finished; failed is false when a picture was stored in the frame
  // pool and marked ready. This is the present step.
  virtual void OnFrameDone(bool failed, FrameTag tag) = 0;

 protected:
  ~DecoderListener() = default;
};
