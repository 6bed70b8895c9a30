#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/base/frame_tag.h"
#include "engine/base/phone_id.h"
#include "engine/core/tethering_check.h"
#include "engine/core/worker_clock.h"
#include "engine/discovery/android_phone_listener.h"
#include "engine/discovery/ios_phone_listener.h"
#include "engine/discovery/network_phone_listener.h"
#include "engine/transport/transport_listener.h"

class AdbWatcher;
class AddressChangeWatch;
class NetworkDiscovery;
class TcpTransport;
class UsbmuxTransport;
class UsbmuxWatcher;
class Transport;
struct OpusDecoder;

// The connection side of a camera instance: it owns the transports to its phone and, in slot 0,
// the discovery objects; it dispatches phone messages and keeps the phone registry up to date.
//
// Defined in: phone_session.cpp (construction, destruction, transport notifications),
// message_dispatcher.cpp (OnMessage), phone_session_registry.cpp (listener operations,
// SetPhoneState, PruneRegistry, ClearRegistry).
class PhoneSession : public TransportListener,
                     public NetworkPhoneListener,
                     public IosPhoneListener,
                     public AndroidPhoneListener {
 public:
  static constexpr int kPcmSamples = 23040;

  explicit PhoneSession(uint32_t index);
  virtual ~PhoneSession();

  PhoneSession(const PhoneSession&) = delete;
  PhoneSession& operator=(const PhoneSession&) = delete;

  uint32_t index() const { return index_; }

  // TransportListener
  void OnFirstMessage(Transport* transport) override;
  void OnFailed(Transport* transport) override;
  void OnClosed(Transport* transport) override;
  void OnMessage(Transport* transport, const uint8_t* message, size_t length) override;

  // NetworkPhoneListener, IosPhoneListener, AndroidPhoneListener: phone registry updates.
  void OnNetworkPhoneFound(const PhoneId& id, uint16_t kind, const char* name,
                           const sockaddr* address, uint16_t port_be) override;
  void OnIosPhoneFound(const PhoneId& id, uint16_t kind, uint32_t handle, bool over_usb,
                       const char* name) override;
  void OnIosDeviceLost(uint32_t handle) override;
  void OnAdbPhoneFound(const PhoneId& id, uint16_t kind, const char* name, uint16_t port) override;
  void OnAdbPhoneLost(const PhoneId& id) override;

  // Phone registry operations. SetPhoneState is UpdatePhoneState (the registry alone; true
  // when a known phone changed state) followed by AnnouncePhoneState (pruning, list change,
  // status report), for callers that must not report under a lock of theirs.
  void SetPhoneState(Transport* transport, int32_t state);
  bool UpdatePhoneState(Transport* transport, int32_t state);
  void AnnouncePhoneState(const PhoneId& id, int32_t state, bool changed);
  void PruneRegistry();
  static void ClearRegistry();

  // Overridden by CameraInstance / HostCameraInstance.
  virtual void PhoneListChanged() {}
  // Records were pruned: their phones may come back unseen by discovery.
  virtual void PhonesLost() {}
  virtual void ReportStatus(const PhoneId& id, int32_t state) = 0;
  virtual void StreamStopped() = 0;
  virtual void OnHello(Transport* /*transport*/, const uint8_t* /*message*/, size_t /*length*/) {}
  virtual void OnNameList(const char* /*text*/, uint32_t /*value*/) {}
  virtual void OnButton(uint32_t /*a*/, uint32_t /*b*/) {}
  virtual void OnValues19(uint32_t, uint32_t, uint32_t, uint32_t) {}
  virtual void OnValues20(float, float, float, uint32_t) {}
  virtual void OnValues21(float, float, float, float) {}
  virtual void OnValues22(uint32_t, uint32_t, uint32_t, uint32_t) {}
  virtual void OnFocusDistance(uint32_t /*n*/, float /*x*/) {}
  virtual void OnVideoData(const uint8_t* /*payload*/, uint32_t /*length*/, FrameTag /*tag*/) {}
  virtual void PushPcm(const int16_t* /*samples*/, uint32_t /*byte_count*/) {}
  virtual uint64_t LookupPasscodeHash(const PhoneId& id) = 0;

  NetworkDiscovery* network_discovery() const { return network_discovery_.get(); }
  UsbmuxWatcher* usbmux_watcher() const { return usbmux_watcher_.get(); }
  AdbWatcher* adb_watcher() const { return adb_watcher_.get(); }
  // After an address change: the iOS watcher replays the phones it knows to this instance.
  void ReplayIosPhones();
  bool usb_link() const { return usb_link_; }

 protected:
  // Destroys the transports (joining their threads) and forgets a sending transport that
  // pointed at them. Only on the worker or host thread, never from a transport notification.
  void DestroyTcpTransport();
  void DestroyMuxTransport();
  template <typename T>
  void DestroyTransport(std::unique_ptr<T>& owner);
  // Tears down a transport already taken from its owner (the hooks, then its deletion).
  void RetireTransport(std::unique_ptr<Transport> doomed);
  // Called twice per destroyed transport, with its pointer: before it is deleted and after
  // its thread was joined.
  virtual void OnTransportDestroyed(Transport* /*transport*/) {}
  // A multiplexer tunnel to `handle` could not be opened: the phone's USB score drops and its
  // USB route waits out a back-off.
  void NoteUsbTunnelFailure(uint32_t handle);

  const uint32_t version_major_ = 12;
  const uint32_t version_minor_ = 17;
  uint32_t index_;
  // Times the USB route back-off (and the worker, see CameraInstance::set_clock). Not owned.
  WorkerClock* clock_ = &WorkerClock::System();
  TetheringCheck tethering_;  // discovery threads
  // The transport whose Hello was read (a connection that ends before it failed), and the one
  // a Streaming report was made for while its phone had no record (made once, not per packet).
  // Forgotten when that transport is destroyed.
  std::atomic<Transport*> greeted_transport_{nullptr};
  std::atomic<Transport*> unrecorded_stream_{nullptr};
  // Guards tcp_transport_ and mux_transport_ (their creation, use and taking them away):
  // another instance's worker may release this instance's phone while our worker connects.
  // Never held across a join or a host callback; a transport is destroyed after it was taken
  // from its owner under the lock.
  std::recursive_mutex transport_lock_;
  std::unique_ptr<TcpTransport> tcp_transport_;
  OpusDecoder* opus_decoder_ = nullptr;
  int16_t pcm_buffer_[kPcmSamples] = {};
  std::atomic<bool> usb_link_{false};
  // Slot 0 only. The USB watchers run from construction; their reports reach this instance
  // from Open (SetListener), never while it is still being built.
  std::unique_ptr<UsbmuxWatcher> usbmux_watcher_;
  std::unique_ptr<Transport> mux_transport_;  // a UsbmuxTransport (a test double in tests)
  std::unique_ptr<AdbWatcher> adb_watcher_;
  std::unique_ptr<NetworkDiscovery> network_discovery_;
  std::unique_ptr<AddressChangeWatch> address_watch_;  // slot 0 only
};
