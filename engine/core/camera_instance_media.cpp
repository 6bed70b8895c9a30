// The camera instance's media glue: video packets into the decoder, decoder notifications into
// frame feedback and the present step, and the consumer's reader values back to the phone.
#include <mutex>

#include "engine/core/camera_instance.h"
#include "engine/base/message_protocol.h"
#include "engine/media/video_decoder.h"
#include "engine/output/camera_output.h"
#include "platform/clock.h"

namespace {
constexpr uint32_t kButtonReaderActive = 2;
constexpr uint32_t kButtonReaderValue = 4;
}  // namespace

void CameraInstance::OnVideoData(const uint8_t* payload, uint32_t length, FrameTag tag) {
  std::lock_guard<std::mutex> lock(decoder_lock_);
  if (decoder_) decoder_->PushPacket(payload, length, tag);
}

void CameraInstance::PushPcm(const int16_t* samples, uint32_t byte_count) {
  if (output_) output_->PushPcm(samples, byte_count);
}

void CameraInstance::OnPacketTaken(FrameTag tag) {
  SendToPhone(msg::FrameFeedback(tag, static_cast<float>(timing_.decode_time),
                                 timing_.present_time));
  timing_.packet_taken = MonotonicSeconds();
}

void CameraInstance::OnFrameDone(bool failed, FrameTag /*tag*/) {
  if (output_) {
    present_step_.Present(failed, frame_pool_, *output_, preview_flag(), host_events_, timing_);
    return;
  }
  // Not opened: nothing to present into, but the slot must not stay taken.
  if (failed) return;
  FrameTag taken;
  if (AVFrame* picture = frame_pool_.TakeReady(&taken)) frame_pool_.Release(picture);
}

void CameraInstance::OnReaderValue(uint32_t value) {
  SendToPhone(msg::Button(kButtonReaderValue, value));
}

void CameraInstance::OnReaderActive(bool active) {
  SendToPhone(msg::Button(kButtonReaderActive, active ? 1 : 0));
}

bool CameraInstance::has_decoder() const {
  std::lock_guard<std::mutex> lock(decoder_lock_);
  return decoder_ != nullptr;
}
