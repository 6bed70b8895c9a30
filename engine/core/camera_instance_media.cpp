// The camera instance's media glue: video packets into the decoder, decoder notifications into
// frame feedback and the present step, and the consumer's reader values back to the phone.
#include <bit>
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
  bool taken_at_once = false;
  {
    // The lock is held through the push so that OnHello or Stop cannot move the decoder out and
    // shut it down midway.
    std::lock_guard<std::mutex> lock(decoder_lock_);
    if (decoder_) taken_at_once = decoder_->PushPacket(payload, length, tag);
  }
  // Sent after the decoder lock is released, because a send may block and would hold up others
  // that need the decoder.
  if (taken_at_once) SendFrameFeedback(tag);
}

void CameraInstance::PushPcm(const int16_t* samples, uint32_t byte_count) {
  if (output_) output_->PushPcm(samples, byte_count);
}

void CameraInstance::SendFrameFeedback(FrameTag tag) {
  // One load yields both times, so they belong to the same picture. Before the first picture both
  // halves are 0 and go out as 0.0.
  const uint64_t times = feedback_times_.load(std::memory_order_acquire);
  SendToPhone(msg::FrameFeedback(tag, std::bit_cast<float>(static_cast<uint32_t>(times)),
                                 std::bit_cast<float>(static_cast<uint32_t>(times >> 32))));
}

void CameraInstance::OnPacketTaken(FrameTag tag, bool announced) {
  // When `announced` is set, the pushing thread sends this packet's feedback from OnVideoData;
  // sending here too would repeat it.
  if (!announced) SendFrameFeedback(tag);
  if (output_) output_->FollowChannel();
  timing_.packet_taken = MonotonicSeconds();
}

void CameraInstance::OnRowsDecoded(const AVFrame& picture, int rows) {
  if (output_) present_step_.RowsDecoded(picture, rows, *output_);
}

void CameraInstance::OnRowsRefused(int reason) { present_step_.RowsRefused(reason); }

void CameraInstance::OnFrameDone(bool failed, FrameTag /*tag*/) {
  if (output_) {
    present_step_.Present(failed, frame_pool_, *output_, preview_flag(), host_events_, timing_);
    const uint32_t decode_bits = std::bit_cast<uint32_t>(static_cast<float>(timing_.decode_time));
    const uint32_t present_bits = std::bit_cast<uint32_t>(timing_.present_time);
    // With a decode time of 0.5 (0x3F000000) and a present time of 0.25 (0x3E800000), the stored
    // word is 0x3E8000003F000000.
    feedback_times_.store(uint64_t{present_bits} << 32 | decode_bits, std::memory_order_release);
    return;
  }
  // Not opened: nothing to present into, but the slot must not stay taken.
  if (failed) return;
  FrameTag taken;
  if (AVFrame* picture = frame_pool_.TakeReady(&taken)) frame_pool_.Release(picture);
}

void CameraInstance::OnReaderValue(uint32_t value) {
  // Dropped without an error while no phone is the sending transport, as during a Hello.
  SendToPhone(msg::Button(kButtonReaderValue, value));
}

void CameraInstance::OnReaderActive(bool active) {
  SendToPhone(msg::Button(kButtonReaderActive, active ? 1 : 0));
}

bool CameraInstance::has_decoder() const {
  std::lock_guard<std::mutex> lock(decoder_lock_);
  // Only a snapshot: the decoder may be replaced as soon as the lock is released.
  return decoder_ != nullptr;
}
