#pragma once

#include "engine/base/frame_tag.h"

// Notifications of the video decoder, both on its decode thread.
class DecoderListener {
 public:
  // The packet with this tag was taken out of the queue and is about to be decoded. announced:
  // PushPacket returned true for it, so its pusher has already told the phone.
  virtual void OnPacketTaken(FrameTag tag, bool announced) = 0;
  // Decoding of that packet finished; failed is false when a picture was stored in the frame
  // pool and marked ready. This is the present step.
  virtual void OnFrameDone(bool failed, FrameTag tag) = 0;

 protected:
  ~DecoderListener() = default;
};
