#include "engine/output/camera_output.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/base/diagnostic_log.h"
#include "engine/output/channel_layout.h"
#include "engine/output/device_table.h"
#include "engine/output/microphone.h"
#include "engine/output/placeholder_frame.h"
#include "platform/clock.h"
#include "platform/device_registry.h"
#include "platform/shared_objects.h"
#include "platform/thread_name.h"

namespace {

// Camera device requests; every input starts with the protocol version and the slot.
constexpr uint32_t kDeviceOpenCode = 0x222000;
constexpr uint32_t kDeviceCloseCode = 0x222004;
constexpr uint32_t kDeviceStatusCode = 0x222008;
constexpr uint32_t kDevicePictureCode = 0x222010;  // + 4 x slot (legacy devices: slot 0's)
constexpr uint32_t kDeviceProtocol = 100;
constexpr uint32_t kLegacyProtocol = 2;

// Status reply: version, width, height, active, format flag, frame interval (100 ns), 8 unused.
constexpr size_t kStatusReplyBytes = 32;
constexpr size_t kStatusFieldsBytes = 24;
// Picture reply: width, height, valid, format flag, frame interval, reader value, reader active.
constexpr size_t kPictureReplyBytes = 28;

constexpr int kFormatLockWaitMs = 1000;
constexpr float kRateTolerance = 0.5f;

// A camera device whose connection broke is connected again by the pump: at once, then after
// a pause that doubles up to a few seconds while it stays away, so a device that is gone costs
// nothing but an occasional connect.
constexpr double kFirstReopenDelay = 0.25;
constexpr double kMaxReopenDelay = 4.0;

// A decode thread that followed the channel this recently follows it still.
constexpr double kFollowedSeconds = 0.2;

uint32_t LoadU32(const uint8_t* p, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(p))).load(order);
}
void StoreU32(uint8_t* p, uint32_t v, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).store(v, order);
}
uint32_t ReplyU32(const uint8_t* reply, size_t word) {
  uint32_t v;
  std::memcpy(&v, reply + 4 * word, 4);
  return v;
}

float RateFromInterval(uint32_t interval) {
  return interval == 0 ? 30.0f : static_cast<float>(10000000.0 / interval);
}

bool UsableRate(float rate) { return std::isfinite(rate) && rate > 0.0f; }

uint32_t BytesPerPixelTimes2(uint32_t format) {
  switch (format) {
    case kOutputRgb24: return 6;
    case kOutputYuy2: return 4;
    case kOutputI420: return 3;
    case kOutputArgb32: return 8;
  }
  return 0;
}

struct FormatRequest {
  float frame_rate;
  int32_t width;
  int32_t height;
  uint32_t format;
};

// The consumer's size/format request in the channel, written by another process: false when it
// has no width or cannot be laid out in a FrameBuffer. The sign of the height means nothing for
// YUY2 and I420 (always top row first) and is dropped for them; a rate that is not a positive
// number becomes `fallback_rate`.
bool ReadChannelRequest(const uint8_t* view, float fallback_rate, FormatRequest* out) {
  FormatRequest r{std::bit_cast<float>(LoadU32(view + channel::kRequestedRateOffset)),
                  static_cast<int32_t>(LoadU32(view + channel::kRequestedWidthOffset)),
                  static_cast<int32_t>(LoadU32(view + channel::kRequestedHeightOffset)),
                  LoadU32(view + channel::kRequestedFormatOffset)};
  if (r.width == 0) return false;
  if ((r.format == kOutputYuy2 || r.format == kOutputI420) && r.height != INT32_MIN) {
    r.height = std::abs(r.height);
  }
  if (!CameraOutput::FitsFrameBuffer(r.width, r.height, r.format)) return false;
  if (!UsableRate(r.frame_rate)) r.frame_rate = fallback_rate;
  *out = r;
  return true;
}

bool DiffersFromCurrent(const FormatRequest& r, const CameraOutput& output) {
  return r.width != output.width() || r.height != output.height() || r.format != output.format() ||
         std::fabs(r.frame_rate - output.frame_rate()) > kRateTolerance;
}

}  // namespace

// ---- FrameBufferView ----

uint32_t FrameBufferView::size() const { return LoadU32(base + channel::kSizeOffset); }
void FrameBufferView::set_size(uint32_t v) const { StoreU32(base + channel::kSizeOffset, v); }
float FrameBufferView::time() const { return std::bit_cast<float>(LoadU32(base + channel::kTimeOffset)); }
void FrameBufferView::set_time(float v) const { StoreU32(base + channel::kTimeOffset, std::bit_cast<uint32_t>(v)); }
uint32_t FrameBufferView::ready() const {
  return LoadU32(base + channel::kReadyOffset, std::memory_order_acquire);
}
void FrameBufferView::set_ready(uint32_t v) const {
  StoreU32(base + channel::kReadyOffset, v, std::memory_order_release);
}

// ---- CameraOutput ----

struct CameraOutput::Impl {
  std::unique_ptr<platform::NamedMutex> format_lock;
  std::timed_mutex local_lock;  // stands in while the named lock is not open
  std::unique_ptr<platform::NamedEvent> frame_event;
  std::unique_ptr<platform::SharedMemory> channel;
  // Replaced by the pump when a broken connection is reopened; users take a reference under
  // device_mutex and send without it.
  std::mutex device_mutex;
  std::shared_ptr<platform::DeviceHandle> device;
  bool uses_device = false;  // the output runs on the camera device (Open to Close)
  double next_reopen = 0, reopen_delay = kFirstReopenDelay;  // pump thread
  Microphone microphone;
  // Two FrameBuffers back to back; calloc leaves untouched pages unbacked.
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, FreeDeleter> staging;
  std::mutex clear_mutex;  // Clear runs on the pump, decode and worker threads
  uint64_t generation = 0;  // guarded by clear_mutex
  int unheld_buffer = -1;    // guarded by clear_mutex
  bool blank_pending = false;  // the unheld buffer is to be blanked; guarded by clear_mutex
  std::thread pump;
  std::atomic<bool> pump_running{false};
  // Wakes the pump from its pauses when Close stops it, so Close does not wait them out.
  std::mutex pump_mutex;
  std::condition_variable pump_stopped;
  std::atomic<bool> legacy_device{false};
  std::unique_ptr<PlaceholderState> placeholder = std::make_unique<PlaceholderState>();
  // Last values forwarded to the phone (pump and decode threads).
  std::mutex reader_mutex;
  uint32_t last_reader_value = 0;  // guarded by reader_mutex
  bool last_reader_active = false;  // guarded by reader_mutex
  // When the decode thread last followed the channel (MonotonicSeconds bits).
  std::atomic<double> followed_at{-1.0};
};

CameraOutput::CameraOutput(uint32_t slot, OutputListener* listener)
    : slot_(slot), listener_(listener), impl_(std::make_unique<Impl>()) {
  impl_->staging.reset(static_cast<uint8_t*>(std::calloc(2, channel::kFrameBufferBytes)));
  if (!impl_->staging) throw std::bad_alloc();
}

CameraOutput::~CameraOutput() { Close(); }

bool CameraOutput::FitsFrameBuffer(int64_t width, int64_t height, uint32_t format) {
  if (!IsValidOutputFormat(format) || width <= 0 || height == 0) return false;
  if (height < -INT32_MAX) return false;
  if (format == kOutputYuy2 || format == kOutputI420) {
    // Stored top row first whatever the sign; pairs of pixels share chroma.
    if (height < 0 || width % 2 != 0) return false;
    if (format == kOutputI420 && height % 2 != 0) return false;
  }
  const int64_t rows = std::llabs(height);
  const int64_t limit = static_cast<int64_t>(channel::kPixelBytes);
  if (width > limit || rows > limit) return false;  // keeps the product below from overflowing
  return width * rows * BytesPerPixelTimes2(format) / 2 <= static_cast<int64_t>(channel::kPixelBytes);
}

int CameraOutput::Open() {
  Close();
  if (slot_ > 3) return kDeviceOpenFailed;
  Impl& m = *impl_;
  m.format_lock = platform::NamedMutex::Create(channel::kFormatLockNames[slot_]);
  m.frame_event = platform::NamedEvent::Create(channel::kFrameEventNames[slot_]);
  LoadPlaceholderPicture(*this);
  if (slot_ == 0) device_table::DiscoverDevices();
  m.microphone.Open(slot_);

  m.channel = platform::SharedMemory::OpenExisting(channel::kChannelNames[slot_],
                                                   channel::kChannelBytes);
  if (m.channel && LoadU32(m.channel->data() + channel::kVersionOffset, std::memory_order_acquire) ==
                       channel::kChannelVersion) {
    uint8_t* view = m.channel->data();
    std::memset(view + channel::kFrameBuffer0Offset, 0, 2 * channel::kFrameBufferBytes);
    std::atomic_ref<uint8_t>(view[channel::kAttachedByteOffset]).store(1, std::memory_order_release);
    channel_view_ = view;
    // No request, or one that cannot be laid out in a FrameBuffer, keeps the defaults.
    FormatRequest r{30.0f, 640, 360, kOutputYuy2};
    ReadChannelRequest(view, r.frame_rate, &r);
    ApplyFormat(r.frame_rate, r.width, r.height, r.format);
    m.pump_running = true;
    m.pump = std::thread(&CameraOutput::PumpThread, this);
    return kOk;
  }
  m.channel.reset();

  int error = 0;
  std::shared_ptr<platform::DeviceHandle> device;
  const int result = ConnectDevice(&device, &error);
  switch (result) {
    case kDeviceOpenFailed:
      RecordFormattedDiagnostic(283, "s.C%uE%dD0", static_cast<unsigned>(slot_), error);
      return result;
    case kDeviceStatusFailed: RecordDiagnostic("s", 295); return result;
    case kDeviceVersionTooOld: RecordDiagnostic("s", 301); break;
    case kDeviceVersionUnsupported: RecordDiagnostic("s", 315); break;
  }
  {
    std::lock_guard<std::mutex> hold(m.device_mutex);
    m.device = std::move(device);  // kept until Close, whatever its version
  }
  if (result != kOk) return result;
  m.uses_device = true;
  m.reopen_delay = kFirstReopenDelay;
  m.pump_running = true;
  m.pump = std::thread(&CameraOutput::PumpThread, this);
  return kOk;
}

int CameraOutput::ConnectDevice(std::shared_ptr<platform::DeviceHandle>* out, int* error) {
  std::shared_ptr<platform::DeviceHandle> device =
      platform::DeviceHandle::Open(device_table::CameraDevicePath(slot_), error);
  if (!device) return kDeviceOpenFailed;
  const uint32_t short_input[2] = {kDeviceProtocol, slot_};
  device->DeviceIoControl(kDeviceOpenCode, short_input, sizeof(short_input), nullptr, 0);
  uint32_t status_input[8] = {kDeviceProtocol, slot_};
  uint8_t reply[kStatusReplyBytes] = {};
  platform::IoControlResult result = device->DeviceIoControl(
      kDeviceStatusCode, status_input, sizeof(status_input), reply, sizeof(reply));
  // A reply too short to hold the status words counts as a failed request.
  if (!result.ok || result.information < kStatusFieldsBytes) return kDeviceStatusFailed;
  *out = device;
  const uint32_t version = ReplyU32(reply, 0);
  if (version < 2) return kDeviceVersionTooOld;
  impl_->legacy_device = version == kLegacyProtocol;
  int64_t width = ReplyU32(reply, 1), height = ReplyU32(reply, 2);
  if (width == 0 || height == 0) width = 640, height = 360;
  const uint32_t format = ReplyU32(reply, 4) ? kOutputYuy2 : kOutputRgb24;
  // ApplyFormat refuses a size that does not fit; the defaults then stay.
  ApplyFormat(RateFromInterval(ReplyU32(reply, 5)), static_cast<int32_t>(std::min<int64_t>(width, INT32_MAX)),
              static_cast<int32_t>(std::min<int64_t>(height, INT32_MAX)), format);
  return version == kDeviceProtocol || version == kLegacyProtocol ? kOk : kDeviceVersionUnsupported;
}

// Pump thread. A connection broken by a time-out, a short reply or the device going away
// fails every later request: connect again, with a back-off while the device does not answer.
void CameraOutput::ReopenDeviceIfBroken() {
  Impl& m = *impl_;
  if (!m.uses_device) return;
  std::shared_ptr<platform::DeviceHandle> current = Device();
  if (current && !current->broken()) return;
  const double now = MonotonicSeconds();
  if (now < m.next_reopen) return;
  std::shared_ptr<platform::DeviceHandle> device;
  const int32_t width = width_, height = height_;
  const uint32_t format = format_;
  if (ConnectDevice(&device, nullptr) == kOk) {
    {
      std::lock_guard<std::mutex> hold(m.device_mutex);
      m.device = std::move(device);
    }
    m.reopen_delay = kFirstReopenDelay;
    m.next_reopen = 0;
    // Pictures waiting in the staging buffers were made for the format the device had.
    if (width != width_ || height != height_ || format != format_) Clear();
    return;
  }
  m.next_reopen = now + m.reopen_delay;
  m.reopen_delay = std::min(m.reopen_delay * 2, kMaxReopenDelay);
}

std::shared_ptr<platform::DeviceHandle> CameraOutput::Device() const {
  std::lock_guard<std::mutex> hold(impl_->device_mutex);
  return impl_->device;
}

void CameraOutput::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> hold(m.pump_mutex);
    m.pump_running = false;
  }
  m.pump_stopped.notify_all();
  if (m.pump.joinable()) m.pump.join();
  std::shared_ptr<platform::DeviceHandle> device;
  {
    std::lock_guard<std::mutex> hold(m.device_mutex);
    device = std::move(m.device);
  }
  m.uses_device = false;
  m.next_reopen = 0;
  if (device) {
    const uint32_t input[2] = {kDeviceProtocol, slot_};
    device->DeviceIoControl(kDeviceCloseCode, input, sizeof(input), nullptr, 0);
  }
  m.microphone.Close();
  if (m.channel) {
    std::atomic_ref<uint8_t>(m.channel->data()[channel::kAttachedByteOffset])
        .store(0, std::memory_order_release);
    channel_view_ = nullptr;
    m.channel.reset();
  }
  m.format_lock.reset();
  m.frame_event.reset();
  FreePlaceholderPicture(*this);
}

bool CameraOutput::has_device() const { return Device() != nullptr; }
bool CameraOutput::is_legacy_device() const { return impl_->legacy_device; }
PlaceholderState& CameraOutput::placeholder() { return *impl_->placeholder; }
bool CameraOutput::has_microphone() const { return impl_->microphone.present(); }

void CameraOutput::ReopenMicrophoneIfLost() { impl_->microphone.ReopenIfLost(); }

void CameraOutput::PushPcm(const int16_t* samples, uint32_t byte_count) {
  impl_->microphone.PushPcm(samples, byte_count);
}

uint32_t CameraOutput::channel_revision() const {
  return channel_view_ ? LoadU32(channel_view_ + channel::kRevisionOffset) : 0;
}

FrameBufferView CameraOutput::buffer(int index) const {
  if (channel_view_) {
    return {channel_view_ + (index == 0 ? channel::kFrameBuffer0Offset : channel::kFrameBuffer1Offset)};
  }
  return staging_buffer(index);
}

FrameBufferView CameraOutput::staging_buffer(int index) const {
  return {impl_->staging.get() + (index == 0 ? 0 : channel::kFrameBufferBytes)};
}

bool CameraOutput::LockFormat(int timeout_ms) {
  if (impl_->format_lock) return impl_->format_lock->Lock(timeout_ms);
  return impl_->local_lock.try_lock_for(std::chrono::milliseconds(timeout_ms));
}

void CameraOutput::UnlockFormat() {
  if (impl_->format_lock) {
    impl_->format_lock->Unlock();
  } else {
    impl_->local_lock.unlock();
  }
}

void CameraOutput::SignalFrameEvent() {
  if (impl_->frame_event) impl_->frame_event->Set();
}

std::unique_lock<std::mutex> CameraOutput::HoldBuffers() {
  return std::unique_lock<std::mutex>(impl_->clear_mutex);
}

uint64_t CameraOutput::buffers_generation() const { return impl_->generation; }

void CameraOutput::BeginUnheldWrite(int index) {
  impl_->unheld_buffer = index;
  impl_->blank_pending = false;
}

void CameraOutput::EndUnheldWrite() {
  Impl& m = *impl_;
  if (m.unheld_buffer >= 0 && m.blank_pending) BlankPixels(buffer(m.unheld_buffer));
  m.unheld_buffer = -1;
  m.blank_pending = false;
}

void CameraOutput::BlankPixels(const FrameBufferView& b) const {
  if (format_.load() == kOutputYuy2) {
    // YUY2 black over a whole 3840 x 2160 picture: bytes 00 80 00 80 per two pixels.
    const uint32_t black = 0x80008000u;
    constexpr size_t kWords = 3840u * 2160u / 2;
    static_assert(kWords * 4 <= channel::kPixelBytes);
    uint8_t* p = b.pixels();
    for (size_t k = 0; k < kWords; ++k) std::memcpy(p + 4 * k, &black, 4);
  } else {
    std::memset(b.pixels(), 0, channel::kPixelBytes);
  }
}

void CameraOutput::ResetFrameEvent() {
  if (impl_->frame_event) impl_->frame_event->Reset();
}

bool CameraOutput::WaitFrameEvent(int timeout_ms) {
  if (!impl_->frame_event) return false;
  // In slices, so that Close does not wait for the whole time-out.
  for (int waited = 0; waited < timeout_ms && impl_->pump_running; waited += 100) {
    if (impl_->frame_event->Wait(std::min(100, timeout_ms - waited))) return true;
  }
  return false;
}

void CameraOutput::WriteAdvertisedFormats(const AdvertisedFormat* formats, int count) {
  if (!channel_view_) return;
  count = std::clamp(count, 0, static_cast<int>(channel::kMaxAdvertisedEntries));
  for (int i = 0; i < count; ++i) {
    uint8_t* entry = channel_view_ + channel::kAdvertisedEntriesOffset + 16 * i;
    const float rate = formats[i].frame_rate;
    const double milli = std::isfinite(rate) && rate > 0 ? std::min(rate * 1000.0, 4e9) : 0.0;
    StoreU32(entry, formats[i].width);
    StoreU32(entry + 4, formats[i].height);
    StoreU32(entry + 8, static_cast<uint32_t>(std::lround(milli)));
    StoreU32(entry + 12, 0);
  }
  StoreU32(channel_view_ + channel::kAdvertisedCountOffset, static_cast<uint32_t>(count),
           std::memory_order_release);
}

void CameraOutput::ApplyFormat(float frame_rate, int32_t width, int32_t height, uint32_t format) {
  // The present step lays pictures out from these values: never accept one that overruns.
  if (!FitsFrameBuffer(width, height, format)) return;
  if (!LockFormat(kFormatLockWaitMs)) {
    RecordDiagnostic("s", 720);
    return;
  }
  if (UsableRate(frame_rate)) frame_rate_ = frame_rate;
  width_ = width;
  height_ = height;
  format_ = format;
  UnlockFormat();
  // The pump rebuilds the placeholder's drawing surface when it next draws at the new format.
}

void CameraOutput::Clear() {
  std::lock_guard<std::mutex> lock(impl_->clear_mutex);
  ++impl_->generation;
  for (int i = 0; i < 2; ++i) {
    FrameBufferView b = buffer(i);
    b.set_size(0);
    b.set_time(0.0f);
    b.set_ready(0);
    if (i == impl_->unheld_buffer) {
      impl_->blank_pending = true;  // its writer blanks it when done
    } else {
      BlankPixels(b);
    }
  }
}

// Applies the consumer's request when it is usable and differs from the current format.
void CameraOutput::ApplyChannelRequest() {
  FormatRequest r{};
  if (!ReadChannelRequest(channel_view_, frame_rate_, &r) || !DiffersFromCurrent(r, *this)) return;
  ApplyFormat(r.frame_rate, r.width, r.height, r.format);
  Clear();
}

void CameraOutput::ForwardReaderFields(uint32_t value, bool active) {
  Impl& m = *impl_;
  bool value_changed, active_changed;
  {
    // Sent without the lock: sending may block.
    std::lock_guard<std::mutex> hold(m.reader_mutex);
    value_changed = value != m.last_reader_value;
    active_changed = active != m.last_reader_active;
    m.last_reader_value = value;
    m.last_reader_active = active;
  }
  if (value_changed && listener_) listener_->OnReaderValue(value);
  if (active_changed && listener_) listener_->OnReaderActive(active);
}

void CameraOutput::FollowChannel() {
  if (!channel_view_ || !video_active) return;
  FollowChannelFields();
  impl_->followed_at.store(MonotonicSeconds(), std::memory_order_relaxed);
}

void CameraOutput::FollowChannelFields() {
  ApplyChannelRequest();
  ForwardReaderFields(LoadU32(channel_view_ + channel::kReaderValueOffset),
                      LoadU32(channel_view_ + channel::kReaderActiveOffset) != 0);
}

void CameraOutput::WriteFrame(const uint8_t* bytes, uint32_t size) {
  if (size > channel::kPixelBytes) return;
  Impl& m = *impl_;
  if (channel_view_) {
    {
      // Clear (at a phone's Hello, on another thread) must not blank a buffer half-written.
      std::lock_guard<std::mutex> lock(m.clear_mutex);
      ++m.generation;
      const FrameBufferView b0 = buffer(0), b1 = buffer(1);
      int index = b1.time() >= b0.time() ? 0 : 1;
      if (index == m.unheld_buffer) index = 1 - index;
      FrameBufferView target = buffer(index);
      std::memcpy(target.pixels(), bytes, size);
      target.set_time(static_cast<float>(MonotonicSeconds()));
      target.set_ready(1);
    }
    ApplyChannelRequest();
    return;
  }
  std::shared_ptr<platform::DeviceHandle> device = Device();
  if (!device) return;
  const uint32_t code = kDevicePictureCode + (m.legacy_device ? 0 : 4 * slot_);
  uint8_t reply[kPictureReplyBytes] = {};
  platform::IoControlResult result = device->DeviceIoControl(code, bytes, size, reply, sizeof(reply));
  if (!result.ok || result.information == 0 || ReplyU32(reply, 2) == 0) return;

  FormatRequest r{RateFromInterval(ReplyU32(reply, 4)), static_cast<int32_t>(ReplyU32(reply, 0)),
                  static_cast<int32_t>(ReplyU32(reply, 1)), ReplyU32(reply, 3) ? kOutputYuy2 : kOutputRgb24};
  if (m.legacy_device && r.format == kOutputRgb24 && r.height != INT32_MIN) r.height = -r.height;
  // A reply without a usable size would otherwise clear the buffers on every picture.
  if (DiffersFromCurrent(r, *this) && FitsFrameBuffer(r.width, r.height, r.format)) {
    ApplyFormat(r.frame_rate, r.width, r.height, r.format);
    Clear();
  }
  if (result.information >= kPictureReplyBytes) {
    ForwardReaderFields(ReplyU32(reply, 5), ReplyU32(reply, 6) != 0);
  }
}

bool CameraOutput::ReadDeviceStatus(DeviceStatus* status) {
  std::shared_ptr<platform::DeviceHandle> device = Device();
  if (!device) return false;
  const uint32_t input[2] = {kDeviceProtocol, slot_};
  uint8_t reply[kStatusReplyBytes] = {};
  platform::IoControlResult result =
      device->DeviceIoControl(kDeviceStatusCode, input, sizeof(input), reply, sizeof(reply));
  if (!result.ok || result.information < kStatusFieldsBytes) return false;
  *status = {ReplyU32(reply, 0), ReplyU32(reply, 1), ReplyU32(reply, 2),
             ReplyU32(reply, 3), ReplyU32(reply, 4), ReplyU32(reply, 5)};
  return true;
}

bool CameraOutput::IsInUse() {
  if (channel_view_) {
    if (channel_revision() < 2) return LoadU32(channel_view_ + channel::kActiveFlagOffset) != 0;
    return std::atomic_ref<uint8_t>(channel_view_[channel::kStateByteOffset]).load(std::memory_order_relaxed) == 2;
  }
  DeviceStatus status;
  return ReadDeviceStatus(&status) && (status.active != 0 || status.version == kLegacyProtocol);
}

void CameraOutput::PumpOnce() {
  if (blank && !video_active) {
    WriteBlankFrame(*this);
    return;
  }
  blank_state = 0;
  if (!video_active) {
    DrawPlaceholderFrame(*this);
    return;
  }
  if (channel_view_) {
    FollowChannelFields();
    return;
  }
  if (!has_device()) return;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!LockFormat(kFormatLockWaitMs)) {
      RecordDiagnostic("s", 563);
      return;
    }
    FrameBufferView b0 = staging_buffer(0), b1 = staging_buffer(1);
    const bool ready0 = b0.ready() == 1, ready1 = b1.ready() == 1;
    FrameBufferView picked{};
    if (ready0 && ready1) {
      picked = b1.time() < b0.time() ? b1 : b0;
    } else if (ready0) {
      picked = b0;
    } else if (ready1) {
      picked = b1;
    }
    UnlockFormat();
    if (picked.base) {
      WriteFrame(picked.pixels(), std::min<uint32_t>(picked.size(), channel::kPixelBytes));
      picked.set_ready(0);
      ResetFrameEvent();
      return;
    }
    WaitFrameEvent(500);
  }
}

void CameraOutput::PumpThread() {
  platform::NameCurrentThread("zelvo-pump");
  Impl& m = *impl_;
  // A pause that ends early when Close stops the pump.
  auto pause = [&m](int ms) {
    std::unique_lock<std::mutex> hold(m.pump_mutex);
    m.pump_stopped.wait_for(hold, std::chrono::milliseconds(ms), [&m] { return !m.pump_running; });
  };
  while (m.pump_running) {
    ReopenDeviceIfBroken();
    if (IsInUse()) {
      for (int pass = 0; pass < 20 && m.pump_running; ++pass) {
        PumpOnce();
        // While pictures flow into the channel the decode thread follows it before each one.
        const bool followed = channel_view_ && video_active &&
                              MonotonicSeconds() - m.followed_at.load(std::memory_order_relaxed) <
                                  kFollowedSeconds;
        pause(followed ? 100 : 10);
      }
    } else {
      pause(100);
    }
  }
}
