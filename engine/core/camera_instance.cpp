#include "engine/core/camera_instance.h"

#include <algorithm>
#include <cmath>

#include "engine/base/host_events.h"
#include "engine/base/message_protocol.h"
#include "engine/core/phone_registry.h"
#include "engine/core/route_probe.h"
#include "engine/discovery/adb_watcher.h"
#include "engine/discovery/address_change_watch.h"
#include "engine/discovery/network_discovery.h"
#include "engine/discovery/usbmux_watcher.h"
#include "engine/media/video_decoder.h"
#include "engine/output/camera_output.h"
#include "engine/transport/transport.h"
#include "platform/clock.h"
#include "platform/thread_name.h"

namespace {

constexpr int kSlots = 4;
constexpr int kStartupTicks = 20;
constexpr int kTickMs = 100;
constexpr int kEventsPerRound = 10;
constexpr double kRefreshStagger = 0.5;  // seconds between the slots' republications
// Least time between two publications of one instance: a refresh due sooner waits for it.
constexpr double kPublishSpacing = 0.5;
constexpr float kFrameRateSlack = 0.5f;
constexpr double kNoDeadline = -1.0;
constexpr VideoFormat kOpenFormat{640, 480, 30.0f};

// The live instances by slot and how many threads hold each (InstanceRef); read by every
// instance's threads and by discovery threads.
std::mutex g_registry_lock;
std::condition_variable g_registry_released;
CameraInstance* g_instances[kSlots] = {};
int g_holders[kSlots] = {};

EngineEvent RefreshListEvent(double delay) {
  EngineEvent event;
  event.kind = EngineEvent::kRefreshList;
  event.delay = delay;
  return event;
}

}  // namespace

CameraInstance* CameraInstance::InstanceAt(int slot) {
  if (slot < 0 || slot >= kSlots) return nullptr;
  std::lock_guard<std::mutex> hold(g_registry_lock);
  return g_instances[slot];
}

CameraInstance::InstanceRef::InstanceRef(int slot) : slot_(slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard<std::mutex> hold(g_registry_lock);
  instance_ = g_instances[slot];
  if (instance_ != nullptr) ++g_holders[slot];
}

CameraInstance::InstanceRef::~InstanceRef() {
  if (instance_ == nullptr) return;
  std::lock_guard<std::mutex> hold(g_registry_lock);
  if (--g_holders[slot_] == 0) g_registry_released.notify_all();
}

CameraInstance::CameraInstance(int count, uint32_t index, HostEvents* host_events)
    : PhoneSession(index), count_(count), host_events_(host_events) {
  sends_in_flight_.reserve(kSlots * 2);  // more senders than this at once is unusual
  if (index < kSlots) {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    g_instances[index] = this;
  }
}

void CameraInstance::Unregister() {
  if (index_ >= kSlots) return;
  std::unique_lock<std::mutex> hold(g_registry_lock);
  if (g_instances[index_] != this) return;
  g_instances[index_] = nullptr;
  // Waited for with no engine lock held; the holders only ever use an instance briefly.
  g_registry_released.wait(hold, [&] { return g_holders[index_] == 0; });
}

CameraInstance::~CameraInstance() {
  Unregister();
  Stop();
  if (output_) {
    output_->Close();
    output_.reset();
  }
  std::lock_guard<std::mutex> lock(event_lock_);
  events_.clear();
}

int CameraInstance::Open() {
  // A step that cannot allocate or start a thread undoes what ran before it.
  try {
    return OpenSteps();
  } catch (...) {
    Stop();
    if (output_) output_->Close();
    return kOpenOutOfResources;
  }
}

int CameraInstance::OpenSteps() {
  output_ = std::make_unique<CameraOutput>(index_, this);
  {
    std::lock_guard<std::mutex> lock(format_lock_);
    supported_formats_.push_back(kOpenFormat);
  }
  const int result = output_->Open();
  if (result != 0) {
    Stop();
    return result;
  }
  // Events are taken from here on: the watchers replay the phones they found before this
  // instance opened, and the list refresh each replay queues must not be dropped.
  {
    std::lock_guard<std::mutex> lock(event_lock_);
    running_ = true;
  }
  if (network_discovery_) network_discovery_->Start(this);
  if (usbmux_watcher_) usbmux_watcher_->SetListener(this);
  if (adb_watcher_) adb_watcher_->SetListener(this);
  worker_ = std::thread(&CameraInstance::WorkerLoop, this);
  return 0;
}

void CameraInstance::Stop() {
  {
    std::lock_guard<std::mutex> lock(event_lock_);
    running_ = false;
  }
  if (worker_.joinable()) worker_.join();
  usb_probe_.reset();
  set_sending_transport(nullptr);
  if (network_discovery_) network_discovery_->Stop();
  if (adb_watcher_) adb_watcher_->SetListener(nullptr);
  if (usbmux_watcher_) usbmux_watcher_->SetListener(nullptr);
  DestroyMuxTransport();
  DestroyTcpTransport();
  ClearRegistry();
  // Joined without the decoder lock: the decode thread may be in a host callback that calls
  // back into this instance.
  std::unique_ptr<VideoDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(decoder_lock_);
    decoder = std::move(decoder_);
  }
  if (decoder) decoder->Shutdown();
}

void CameraInstance::PushEvent(const EngineEvent& event) {
  std::lock_guard<std::mutex> lock(event_lock_);
  if (!running_) return;
  // The worker keeps a pending deadline and ignores later requests until it passed, so a
  // refresh behind a queued one would change nothing.
  if (event.kind == EngineEvent::kRefreshList) {
    for (const EngineEvent& queued : events_) {
      if (queued.kind == EngineEvent::kRefreshList) return;
    }
  }
  events_.push_back(event);
}

void CameraInstance::PhoneListChanged() {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (InstanceRef instance{slot}) instance->PushEvent(RefreshListEvent(slot * kRefreshStagger));
  }
}

void CameraInstance::StreamStopped() {
  set_sending_transport(nullptr);
  set_current_phone(PhoneId{});
  if (output_) {
    output_->video_active = false;
    output_->Clear();
  }
  PushEvent(RefreshListEvent(0.0));
}

void CameraInstance::WorkerLoop() {
  platform::NameCurrentThread("zelvo-worker");
  clock_->Now();  // fixes the clock's origin before any deadline is taken from it
  for (int i = 0; i < kStartupTicks; ++i) {
    if (!running_) return;
    clock_->Sleep(kTickMs);
  }
  // A list refresh is due as the instance opens: a phone known and free by then must not wait
  // for the next change to the list to be picked by this slot.
  double refresh_deadline = clock_->Now();
  double last_publication = -kPublishSpacing;
  while (running_) {
    for (int pass = 0; pass < kEventsPerRound && running_; ++pass) {
      EngineEvent event;
      bool have_event = false;
      {
        std::lock_guard<std::mutex> lock(event_lock_);
        if (!events_.empty()) {
          event = events_.front();
          events_.pop_front();
          have_event = true;
        }
      }
      if (have_event) {
        HandleEvent(event, refresh_deadline);
      } else {
        clock_->Sleep(kTickMs);
      }
      // Due at its deadline, but a list the host saw less than the spacing ago holds it back.
      const double now = clock_->Now();
      if (refresh_deadline != kNoDeadline && now >= refresh_deadline) {
        if (now < last_publication + kPublishSpacing) {
          refresh_deadline = last_publication + kPublishSpacing;  // postponed, not dropped
        } else {
          refresh_deadline = kNoDeadline;
          if (PublishPhoneList()) last_publication = now;
        }
      }
    }
    if (!running_) break;
    ReportInUse();
    FollowAddressChange();
    Renegotiate();
    TryUsbRoute();
  }
}

void CameraInstance::HandleEvent(const EngineEvent& event, double& refresh_deadline) {
  switch (event.kind) {
    case EngineEvent::kSelectPhone: {
      // Let go of our own phone, then claim the new one before its holder releases it: an
      // unbound instance picks any Idle phone nobody claims, and would otherwise take it in the
      // moment between that release and our connect. The registry lock orders the claim
      // against those picks.
      ReleasePhone();
      {
        std::lock_guard<std::mutex> hold(PhoneRegistry::Get().lock());
        set_current_phone(event.phone_id);
      }
      for (int slot = 0; slot < kSlots; ++slot) {
        InstanceRef other{slot};
        if (!other) break;
        if (other.get() != this && other->current_phone() == event.phone_id) {
          other->ReleasePhone();
          // It is unbound now and nothing else may change to make it look again: let it
          // pick a free phone at once, as after a stream that stopped.
          other->PushEvent(RefreshListEvent(0.0));
        }
      }
      const bool connected = ConnectToPhone(event.phone_id);
      if (!connected) set_current_phone(PhoneId{});
      break;
    }
    case EngineEvent::kRefreshList:
      // A pending deadline is kept: a burst of changes leads to one publication.
      if (refresh_deadline == kNoDeadline) refresh_deadline = clock_->Now() + event.delay;
      break;
    default:
      break;
  }
}

// Network discovery belongs to slot 0; any slot may prune the shared registry. Slot 0 is held
// while it is asked: the host may uninitialise it meanwhile.
void CameraInstance::PhonesLost() {
  if (index_ != 0) {
    if (InstanceRef zero{0}) zero->PhonesLost();
    return;
  }
  if (network_discovery_) network_discovery_->RequestRebrowse();
}

// Slot 0: new addresses need new multicast sockets and a fresh browse.
void CameraInstance::FollowAddressChange() {
  if (!address_watch_ || !address_watch_->Poll()) return;
  if (network_discovery_) network_discovery_->Start(this);
  ReplayIosPhones();
}

void CameraInstance::ReportInUse() {
  const int value = 1 + ((output_ && output_->IsInUse()) ? 1 : 0);
  if (last_in_use_.exchange(value) == value) return;
  SendToPhone(msg::InstanceInfo(static_cast<uint32_t>(count_), index_,
                                static_cast<uint32_t>(value)));
}

void CameraInstance::Renegotiate() {
  if (sending_transport() == nullptr) return;
  const VideoFormat wanted = ChooseCaptureFormat();
  {
    std::lock_guard<std::mutex> lock(format_lock_);
    const VideoFormat& current = current_format_;
    if (wanted.width == current.width && wanted.height == current.height &&
        std::fabs(wanted.frame_rate - current.frame_rate) <= kFrameRateSlack) {
      return;
    }
    current_format_ = wanted;
  }
  uint32_t codec = 0;
  {
    std::lock_guard<std::mutex> lock(decoder_lock_);
    if (decoder_) codec = decoder_->codec_id() == VideoDecoder::kCodecHevc ? 2 : 1;
  }
  if (codec != 0) SendToPhone(msg::FormatRequest(codec, wanted));
}

void CameraInstance::OnNameList(const char* text, uint32_t value) {
  if (host_events_) host_events_->ReportNameList(text, value);
}

void CameraInstance::OnButton(uint32_t a, uint32_t b) {
  if (host_events_) host_events_->ReportButton(a, b);
}

void CameraInstance::OnValues19(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (host_events_) host_events_->ReportValues19(a, b, c, d);
}

void CameraInstance::OnValues20(float x, float y, float z, uint32_t n) {
  if (host_events_) host_events_->ReportValues20(x, y, z, n);
}

void CameraInstance::OnValues21(float a, float b, float c, float d) {
  if (host_events_) host_events_->ReportValues21(a, b, c, d);
}

void CameraInstance::OnValues22(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (host_events_) host_events_->ReportValues22(a, b, c, d);
}

void CameraInstance::OnFocusDistance(uint32_t n, float x) {
  if (host_events_) host_events_->ReportFocusDistance(n, x);
}

uint64_t CameraInstance::LookupPasscodeHash(const PhoneId& id) {
  if (!host_events_) return 0;
  const std::string name = PhoneRegistry::Get().PhoneName(id);
  return host_events_->LookupPasscodeHash(id, name.c_str());
}

void CameraInstance::SendToPhone(const uint8_t* bytes, size_t length) {
  Transport* transport;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    transport = sending_transport_;
    if (transport == nullptr) return;
    sends_in_flight_.push_back(transport);
  }
  // A send may block for seconds on a phone that stopped reading: no lock is held across it.
  transport->Send(bytes, length);
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    sends_in_flight_.erase(std::find(sends_in_flight_.begin(), sends_in_flight_.end(), transport));
  }
  sends_done_.notify_all();
}

PhoneId CameraInstance::current_phone() const {
  std::lock_guard<std::mutex> lock(phone_lock_);
  return current_phone_;
}

void CameraInstance::set_current_phone(const PhoneId& id) {
  std::lock_guard<std::mutex> lock(phone_lock_);
  current_phone_ = id;
}

Transport* CameraInstance::sending_transport() const {
  std::lock_guard<std::mutex> lock(send_lock_);
  return sending_transport_;
}

void CameraInstance::set_sending_transport(Transport* transport) {
  std::lock_guard<std::mutex> lock(send_lock_);
  // A Hello handled while its transport is being destroyed must not leave a dangling sender.
  if (transport != nullptr && std::find(retiring_transports_.begin(), retiring_transports_.end(),
                                        transport) != retiring_transports_.end()) {
    return;
  }
  sending_transport_ = transport;
}

void CameraInstance::PublishSender(Transport* transport) {
  std::lock_guard<std::mutex> lock(send_lock_);
  if (std::find(retiring_transports_.begin(), retiring_transports_.end(), transport) !=
      retiring_transports_.end()) {
    return;
  }
  sending_transport_ = transport;
  // After the sender is in place: a report the worker decides on from now on reaches it.
  last_in_use_ = 0;
}

// Called once before the transport is deleted (it becomes retiring; the sends under way
// through it are ended and waited for) and once after its thread was joined (it is forgotten,
// so that a new transport at the same address is accepted).
void CameraInstance::OnTransportDestroyed(Transport* transport) {
  std::unique_lock<std::mutex> lock(send_lock_);
  if (sending_transport_ == transport) sending_transport_ = nullptr;
  auto it = std::find(retiring_transports_.begin(), retiring_transports_.end(), transport);
  if (it != retiring_transports_.end()) {
    retiring_transports_.erase(it);
    return;
  }
  retiring_transports_.push_back(transport);
  lock.unlock();
  transport->Abort();
  lock.lock();
  sends_done_.wait(lock, [&] {
    return std::find(sends_in_flight_.begin(), sends_in_flight_.end(), transport) ==
           sends_in_flight_.end();
  });
}
