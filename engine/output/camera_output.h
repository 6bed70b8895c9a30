#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/output/output_format.h"
#include "engine/output/output_listener.h"

namespace platform {
class SharedMemory;
class NamedEvent;
class NamedMutex;
class DeviceHandle;
}  // namespace platform
struct PlaceholderState;

// View of one FrameBuffer (in the channel or a staging buffer).
struct FrameBufferView {
  uint8_t* base = nullptr;  // start of the pixels; the size/time/ready fields follow them
  uint8_t* pixels() const { return base; }
  uint32_t size() const;
  void set_size(uint32_t v) const;
  float time() const;
  void set_time(float v) const;
  uint32_t ready() const;             // acquire
  void set_ready(uint32_t v) const;   // release: publish pixels before the flag
};

// One camera instance's output: the camera source's shared-memory channel when it exists,
// else the camera device; plus the output pump thread.
class CameraOutput {
 public:
  static constexpr int kOk = 0;
  static constexpr int kDeviceOpenFailed = -3;
  static constexpr int kDeviceStatusFailed = -4;
  static constexpr int kDeviceVersionUnsupported = -5;
  static constexpr int kDeviceVersionTooOld = -6;

  CameraOutput(uint32_t slot, OutputListener* listener);
  ~CameraOutput();  // Close.

  CameraOutput(const CameraOutput&) = delete;
  CameraOutput& operator=(const CameraOutput&) = delete;

  int Open();
  void Close();  // Safe to call twice.
  void ApplyFormat(float frame_rate, int32_t width, int32_t height, uint32_t format);
  void Clear();
  void WriteFrame(const uint8_t* bytes, uint32_t size);
  bool IsInUse();
  void PumpOnce();
  // Decode thread, before each packet while video is active: applies the consumer's request and
  // forwards its reader fields, as the pump does; while this goes on the pump passes every
  // 100 ms, not every 10.
  void FollowChannel();

  // Current output format (height signed). Written under the format lock by ApplyFormat.
  int32_t width() const { return width_.load(); }
  int32_t height() const { return height_.load(); }
  float frame_rate() const { return frame_rate_.load(); }
  uint32_t format() const { return format_.load(); }

  bool has_channel() const { return channel_view_ != nullptr; }
  bool has_device() const;
  bool is_legacy_device() const;
  bool has_microphone() const;
  // Decoded phone audio for the slot's microphone (message thread; dropped when absent).
  void PushPcm(const int16_t* samples, uint32_t byte_count);
  // At stream start: takes the microphone again if its device host went away since.
  void ReopenMicrophoneIfLost();
  uint32_t channel_revision() const;

  // The two destination buffers: the channel's when attached, else the staging buffers.
  FrameBufferView buffer(int index) const;
  // The two staging buffers (allocated at construction), whatever the output is.
  FrameBufferView staging_buffer(int index) const;

  // Whether a picture of this size and format fits a FrameBuffer's pixel area and can be laid
  // out: width > 0, height != 0 (negative only for RGB24/ARGB32), even width for YUY2, even
  // width and height for I420. ApplyFormat refuses anything else; requests from the consumer
  // that fail it are ignored.
  static bool FitsFrameBuffer(int64_t width, int64_t height, uint32_t format);

  // The format lock (named mutex shared with the camera source); timed wait.
  bool LockFormat(int timeout_ms);
  void UnlockFormat();
  void SignalFrameEvent();
  void ResetFrameEvent();
  // Held by the present step from reading the format until its picture is published, so that
  // Clear (pump, worker or a Hello on another thread) never blanks a buffer while a picture is
  // being written into it, and no picture is published into a buffer Clear has begun to blank.
  std::unique_lock<std::mutex> HoldBuffers();
  // Changes each time Clear or WriteFrame writes the buffers; read with HoldBuffers held. A
  // picture converted without the hold is published only when it has not changed since its
  // buffer was chosen.
  uint64_t buffers_generation() const;
  // With HoldBuffers held: buffer `index` is being written without the hold. Clear then only
  // resets its fields and leaves blanking its pixels to EndUnheldWrite, and WriteFrame writes the
  // other buffer. EndUnheldWrite (also with the hold) ends it.
  void BeginUnheldWrite(int index);
  void EndUnheldWrite();

  // The camera device's status reply (request 0x222008 with the short input); false without a
  // device or when the request fails.
  struct DeviceStatus {
    uint32_t version = 0, width = 0, height = 0, active = 0, format_flag = 0, interval = 0;
  };
  bool ReadDeviceStatus(DeviceStatus* status);

  // The placeholder picture, drawing surface and blank-frame record (pump thread).
  PlaceholderState& placeholder();

  // Writes the advertised-format table; call with the format lock held. At most two entries.
  struct AdvertisedFormat {
    uint32_t width, height;
    float frame_rate;
  };
  void WriteAdvertisedFormats(const AdvertisedFormat* formats, int count);

  // Flags set from other threads, read by the pump on every pass.
  std::atomic<bool> video_active{false};
  std::atomic<bool> blank{false};
  // 0 none, 1 RGB24 blank written, 2 YUY2 blank written. Pump thread only.
  int blank_state = 0;

 private:
  void PumpThread();
  // Connects to the slot's camera device, asks for its status and applies its format: kOk, or
  // the Open result for what failed (*device is set from the status reply on).
  int ConnectDevice(std::shared_ptr<platform::DeviceHandle>* device, int* error);
  void ReopenDeviceIfBroken();
  std::shared_ptr<platform::DeviceHandle> Device() const;
  void ApplyChannelRequest();
  void ForwardReaderFields(uint32_t value, bool active);
  void FollowChannelFields();
  bool WaitFrameEvent(int timeout_ms);
  // Black in the current format over the whole pixel area.
  void BlankPixels(const FrameBufferView& buffer) const;

  uint32_t slot_;
  OutputListener* listener_;
  std::atomic<int32_t> width_{640};
  std::atomic<int32_t> height_{360};
  std::atomic<float> frame_rate_{30.0f};
  std::atomic<uint32_t> format_{kOutputI420};
  uint8_t* channel_view_ = nullptr;
  // Remaining members are the output helper's to lay out.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
