#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/engine_event.h"
#include "engine/core/phone_session.h"
#include "engine/core/worker_clock.h"
#include "engine/base/video_format.h"
#include "engine/media/decoder_listener.h"
#include "engine/media/frame_pool.h"
#include "engine/output/output_listener.h"
#include "engine/output/present_step.h"

class CameraOutput;
class HostEvents;
class RouteProbe;
class VideoDecoder;
struct PhoneRecord;

// One phone-fed virtual camera: its output, decoder, frame pool and the worker thread that
// serialises its decisions (which phone, when to publish the list, which capture format).
//
// Defined in: camera_instance.cpp (construction, Open, Stop, worker loop, events, forwarding
// overrides), phone_selection.cpp (ReleasePhone, ConnectToPhone, PickAutoPhone,
// PublishPhoneList, SelectPhoneByIdText), format_negotiation.cpp (OnHello,
// ChooseCaptureFormat, SetVideoFormat, FormatListText), camera_instance_media.cpp
// (OnVideoData, OnPacketTaken, OnFrameDone).
class CameraInstance : public PhoneSession, public DecoderListener, public OutputListener {
 public:
  CameraInstance(int count, uint32_t index, HostEvents* host_events);
  ~CameraInstance() override;

  // Open's code when memory or a thread could not be had (the other codes are CameraOutput's).
  static constexpr int kOpenOutOfResources = -7;

  // 0, or a negative code: CameraOutput::Open's or kOpenOutOfResources. A failed open is
  // undone and the instance stays stopped for good.
  int Open();
  // The worker's clock; set before Open. Not owned.
  void set_clock(WorkerClock* clock) { clock_ = clock; }
  // Safe to run twice; never on the worker thread.
  void Stop();
  // Takes the instance out of the process-wide list and waits until no other thread holds it
  // (see InstanceRef). The first step of destruction; safe to run twice.
  void Unregister();

  // Only a running worker takes events; a refresh request behind a queued one is dropped.
  void PushEvent(const EngineEvent& event);
  // A copy of the queued events, oldest first (for tests; the queue is left as it is).
  std::vector<EngineEvent> PendingEventsForTesting();

  // PhoneSession
  void PhoneListChanged() override;
  void PhonesLost() override;
  void StreamStopped() override;
  void OnHello(Transport* transport, const uint8_t* message, size_t length) override;
  void OnNameList(const char* text, uint32_t value) override;
  void OnButton(uint32_t a, uint32_t b) override;
  void OnValues19(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void OnValues20(float x, float y, float z, uint32_t n) override;
  void OnValues21(float a, float b, float c, float d) override;
  void OnValues22(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void OnFocusDistance(uint32_t n, float x) override;
  void OnVideoData(const uint8_t* payload, uint32_t length, FrameTag tag) override;
  void PushPcm(const int16_t* samples, uint32_t byte_count) override;
  uint64_t LookupPasscodeHash(const PhoneId& id) override;

  // DecoderListener (decode thread)
  void OnPacketTaken(FrameTag tag, bool announced) override;
  void OnRowsDecoded(const AVFrame& picture, int rows) override;
  void OnRowsRefused(int reason) override;
  void OnFrameDone(bool failed, FrameTag tag) override;
  // FrameFeedback for the packet with this tag, with the last picture's times; sent by the
  // decode thread when it takes the packet, or by the pushing thread when the idle decoder takes
  // it at once (the send then runs while the decode thread wakes, not before it decodes).
  void SendFrameFeedback(FrameTag tag);

  // OutputListener
  void OnReaderValue(uint32_t value) override;
  void OnReaderActive(bool active) override;

  // Selection and connection (worker thread, except SelectPhoneByIdText on the host's).
  void ReleasePhone();
  bool ConnectToPhone(const PhoneId& id);
  // The tunnel to the phone's stream port; on failure lowers the phone's USB score and, when
  // no IP route is left to try, reports Failed.
  bool ConnectOverMultiplexer(const PhoneId& id, uint32_t handle, bool last_route);
  // Requires the registry lock held; takes the selection lock.
  PhoneRecord* PickAutoPhone(std::vector<std::unique_ptr<PhoneRecord>>& snapshot);
  // Lists the phones for the host when bound, else picks one; true when a list went out.
  bool PublishPhoneList();
  // Worker: while the current phone streams over the network and is reachable over USB, tries
  // the USB route on a second connection, no sooner than the route's back-off allows, and
  // moves the stream there once the phone said Hello on it. The stream is left alone until then.
  void TryUsbRoute();
  // Records how a try of `id`'s USB route ended and, when it worked, queues the move.
  void SettleUsbTry(const PhoneId& id, bool proved, double now);
  void SelectPhoneByIdText(const char* id_text);  // ESelectPhone

  // Format negotiation.
  VideoFormat ChooseCaptureFormat();
  void SetVideoFormat(int format_index);  // ESetVideoFormat
  static const char* FormatListText(bool with_portrait);

  // Sends through the sending transport; nothing when there is none. Thread-safe.
  void SendToPhone(const uint8_t* bytes, size_t length);
  template <size_t N>
  void SendToPhone(const std::array<uint8_t, N>& m) {
    SendToPhone(m.data(), N);
  }

  // Shared state, each read and written whole.
  PhoneId current_phone() const;
  void set_current_phone(const PhoneId& id);
  Transport* sending_transport() const;
  void set_sending_transport(Transport* transport);
  bool preview_flag() const { return preview_flag_; }
  void set_preview_flag(bool on) { preview_flag_ = on; }
  int instance_count() const { return count_; }
  CameraOutput* output() const { return output_.get(); }
  FramePool& frame_pool() { return frame_pool_; }
  int format_index() const;
  VideoFormat current_format() const;
  std::vector<VideoFormat> supported_formats() const;
  bool has_decoder() const;

  // Another instance, by slot, held alive (its Unregister waits) until the reference goes.
  // Empty for an empty slot. Keep it briefly: the holder may delay a host's EUninitialize.
  class InstanceRef {
   public:
    explicit InstanceRef(int slot);
    ~InstanceRef();
    InstanceRef(const InstanceRef&) = delete;
    InstanceRef& operator=(const InstanceRef&) = delete;
    CameraInstance* get() const { return instance_; }
    CameraInstance* operator->() const { return instance_; }
    explicit operator bool() const { return instance_ != nullptr; }

   private:
    int slot_;
    CameraInstance* instance_ = nullptr;
  };

  // The instance registered in `slot` right now, unprotected; for tests only.
  static CameraInstance* InstanceAt(int slot);

 protected:
  void OnTransportDestroyed(Transport* transport) override;

 private:
  void WorkerLoop();
  void HandleEvent(const EngineEvent& event, double& refresh_deadline);
  void ReportInUse();
  void FollowAddressChange();
  void Renegotiate();
  // Makes `transport` the sending transport (unless it is being torn down) and starts its
  // in-use reports over.
  void PublishSender(Transport* transport);
  int OpenSteps();

  int count_;
  HostEvents* host_events_;
  std::unique_ptr<CameraOutput> output_;

  mutable std::mutex decoder_lock_;  // guards decoder_; never taken on the decode thread
  std::unique_ptr<VideoDecoder> decoder_;
  FramePool frame_pool_;

  // Guards the sending transport and the bookkeeping below; never held across a send. A
  // transport being torn down waits until the sends under way through it are over.
  mutable std::mutex send_lock_;
  std::condition_variable sends_done_;
  Transport* sending_transport_ = nullptr;
  std::vector<Transport*> retiring_transports_;  // being torn down: not to become the sender
  std::vector<Transport*> sends_in_flight_;      // one entry per send under way

  mutable std::mutex format_lock_;  // supported formats, format index, current format
  std::vector<VideoFormat> supported_formats_;
  int format_index_ = 0;
  VideoFormat current_format_;

  std::atomic<bool> preview_flag_{false};
  std::atomic<int> last_in_use_{0};
  PresentStep present_step_;
  PresentStep::Timing timing_;  // decode thread only
  // The last picture's decode and present times as two f32 bit patterns (decode in the low
  // half), published by the decode thread for whichever thread sends the next FrameFeedback.
  std::atomic<uint64_t> feedback_times_{0};

  std::thread worker_;
  std::atomic<bool> running_{false};
  // The USB route being tried for probe_phone_ (TryUsbRoute); worker thread only, and Stop
  // once the worker has ended.
  std::unique_ptr<RouteProbe> usb_probe_;
  PhoneId probe_phone_;
  double probe_deadline_ = 0.0;
  std::mutex event_lock_;
  std::deque<EngineEvent> events_;

  mutable std::mutex phone_lock_;
  PhoneId current_phone_;
};
