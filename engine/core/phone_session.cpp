#include "engine/core/phone_session.h"

#include <opus/opus.h>

#include "engine/core/phone_registry.h"
#include "engine/discovery/adb_watcher.h"
#include "engine/discovery/address_change_watch.h"
#include "engine/discovery/network_discovery.h"
#include "engine/discovery/usbmux_watcher.h"
#include "engine/transport/tcp_transport.h"
#include "engine/transport/transport.h"
#include "engine/transport/usbmux_transport.h"
#include "platform/adapters.h"

namespace {

constexpr int kOpusSampleRate = 48000;
constexpr int kOpusChannels = 1;

// Ids whose bytes 1 to 15 are zero and byte 0 is at most 4 are not real phones (probe
// connections); closing them counts as a failure.
bool IsPlaceholderId(const PhoneId& id) {
  for (int i = 1; i < 16; ++i) {
    if (id.bytes[i] != 0) return false;
  }
  return id.bytes[0] <= 4;
}

}  // namespace

PhoneSession::PhoneSession(uint32_t index) : index_(index) {
  if (index_ == 0) {
    network_discovery_ = std::make_unique<NetworkDiscovery>();
    usbmux_watcher_ = std::make_unique<UsbmuxWatcher>(nullptr);
    adb_watcher_ = std::make_unique<AdbWatcher>(nullptr);
    address_watch_ = std::make_unique<AddressChangeWatch>();
    address_watch_->Arm();
  }
  // Last: nothing after it may throw, or the destructor would not run to free it.
  int error = 0;  // a missing decoder only silences audio
  opus_decoder_ = opus_decoder_create(kOpusSampleRate, kOpusChannels, &error);
}

PhoneSession::~PhoneSession() {
  usbmux_watcher_.reset();
  DestroyMuxTransport();
  adb_watcher_.reset();
  network_discovery_.reset();
  DestroyTcpTransport();
  if (index_ == 0) ClearRegistry();
  if (opus_decoder_ != nullptr) opus_decoder_destroy(opus_decoder_);
}

void PhoneSession::OnFirstMessage(Transport* /*transport*/) {}

void PhoneSession::OnFailed(Transport* transport) {
  StreamStopped();
  SetPhoneState(transport, kPhoneFailed);
}

void PhoneSession::OnClosed(Transport* transport) {
  const PhoneId id = transport->phone_id();
  if (platform::IsTetheredPhoneAddress(
          reinterpret_cast<const sockaddr*>(&transport->peer_address()))) {
    PhoneRegistry& registry = PhoneRegistry::Get();
    std::lock_guard<std::mutex> lock(registry.lock());
    if (PhoneRecord* record = registry.FindLocked(id)) record->usb_present = false;
  }
  // A connection that ends before the phone said Hello never worked: a route that accepts and
  // drops every connection (a dead adb forward) must count against itself.
  const bool greeted = greeted_transport_.load() == transport;
  const bool passcode = PhoneRegistry::Get().GetPhoneState(id) == kPhonePasscodeRequired;
  if (IsPlaceholderId(id) || (!greeted && !passcode)) {
    SetPhoneState(transport, kPhoneFailed);
  } else if (!passcode) {
    SetPhoneState(transport, kPhoneIdle);
  }
  StreamStopped();
}

// The hook runs twice: before the transport goes (so that nothing is sent through it while it
// is torn down) and after its thread was joined (in case a Hello named it in the meantime).
// The transport lock only covers taking the transport from its owner: the join happens
// outside it.
template <typename T>
void PhoneSession::DestroyTransport(std::unique_ptr<T>& owner) {
  std::unique_ptr<Transport> doomed;
  {
    std::lock_guard<std::recursive_mutex> hold(transport_lock_);
    doomed = std::move(owner);
  }
  RetireTransport(std::move(doomed));
}

void PhoneSession::RetireTransport(std::unique_ptr<Transport> doomed) {
  if (!doomed) return;
  Transport* transport = doomed.get();
  OnTransportDestroyed(transport);
  doomed.reset();
  OnTransportDestroyed(transport);
  // A later transport may be given the same address.
  Transport* expected = transport;
  greeted_transport_.compare_exchange_strong(expected, nullptr);
  expected = transport;
  unrecorded_stream_.compare_exchange_strong(expected, nullptr);
}

void PhoneSession::DestroyTcpTransport() { DestroyTransport(tcp_transport_); }

void PhoneSession::DestroyMuxTransport() { DestroyTransport(mux_transport_); }

void PhoneSession::ReplayIosPhones() {
  if (usbmux_watcher_) usbmux_watcher_->SetListener(this);
}
