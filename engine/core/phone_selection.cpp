// Which phone a camera instance binds to, how it connects, and the phone list for the host.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "engine/base/host_events.h"
#include "engine/core/camera_instance.h"
#include "engine/core/phone_registry.h"
#include "engine/core/route_probe.h"
#include "engine/transport/tcp_transport.h"
#include "engine/transport/usbmux_transport.h"
#include "platform/adapters.h"

namespace {

constexpr double kTcpIdleTimeoutSeconds = 10.0;
constexpr int kMaxInstances = 4;
// The host's list is for picking a phone by hand: a crowded network does not make it longer.
// One place is kept for the phone streaming.
constexpr size_t kMaxListedPhones = 16;
// A USB route being tried that has not answered by then is taken as failed.
constexpr double kProbeLimitSeconds = 12.0;

// Held while one instance picks a phone on its own, so that two never pick at the same
// moment. Always taken with the registry lock already held.
std::mutex g_selection_lock;

bool IsIdleOrFailed(int32_t state) { return state == kPhoneIdle || state == kPhoneFailed; }

bool IsCurrentPhoneOfAnyInstance(const PhoneId& id) {
  for (int slot = 0; slot < kMaxInstances; ++slot) {
    CameraInstance::InstanceRef instance{slot};
    if (!instance) break;
    if (instance->current_phone() == id) return true;
  }
  return false;
}

// SetPhoneState(transport, Connecting) needs nothing from the transport but the phone id.
void MarkConnecting(const PhoneId& id) {
  PhoneRegistry& reg = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(reg.lock());
  if (PhoneRecord* r = reg.FindLocked(id)) r->state = kPhoneConnecting;
}

}  // namespace

void CameraInstance::SelectPhoneByIdText(const char* id_text) {
  if (id_text == nullptr) return;
  PhoneId found;
  bool have = false;
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    for (auto& r : reg.records()) {
      if (r->IsSelectable() && r->id.IdText() == id_text) {
        found = r->id;
        have = true;
        break;
      }
    }
  }
  if (!have) return;
  EngineEvent event;
  event.kind = EngineEvent::kSelectPhone;
  event.phone_id = found;
  PushEvent(event);
}

void CameraInstance::ReleasePhone() {
  set_sending_transport(nullptr);
  set_current_phone(PhoneId{});
  PhoneId id;
  std::unique_ptr<Transport> tcp, mux;
  {
    std::lock_guard<std::recursive_mutex> transports(transport_lock_);
    if (tcp_transport_) id = tcp_transport_->phone_id();
    if (mux_transport_) id = mux_transport_->phone_id();
    tcp = std::move(tcp_transport_);
    mux = std::move(mux_transport_);
  }
  RetireTransport(std::move(tcp));
  RetireTransport(std::move(mux));
  PhoneRegistry& reg = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(reg.lock());
  if (PhoneRecord* r = reg.FindLocked(id)) r->state = kPhoneIdle;
}

bool CameraInstance::ConnectToPhone(const PhoneId& id) {
  usb_link_ = false;
  sockaddr_storage address{};
  uint32_t handle = 0;
  bool via_adb = false;
  const double now = clock_->Now();
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    PhoneRecord* r = reg.FindLocked(id);
    if (r == nullptr || !IsIdleOrFailed(r->state)) return false;
    if (r->ipv4_route.sin_family != 0) {
      std::memcpy(&address, &r->ipv4_route, sizeof r->ipv4_route);
    } else {
      std::memcpy(&address, &r->ipv6_route, sizeof r->ipv6_route);
    }
    // A USB route that failed waits out its back-off while the network reaches the phone.
    const bool usb_waits = r->UsbBackingOff(now) && r->HasNetworkRoute();
    if (r->mux_usb_handle != 0 && !usb_waits) {
      handle = r->mux_usb_handle;
      usb_link_ = true;
    } else if (r->mux_network_handle != 0) {
      handle = r->mux_network_handle;
    } else if (r->adb_route.sin_family != 0 && !usb_waits) {
      std::memset(&address, 0, sizeof address);
      std::memcpy(&address, &r->adb_route, sizeof r->adb_route);
      via_adb = true;
    }
  }
  const sockaddr* target = reinterpret_cast<const sockaddr*>(&address);

  if (handle != 0) {
    if (ConnectOverMultiplexer(id, handle, address.ss_family == 0)) return true;
    // The IP route is then on USB only when it is a tethered address.
    usb_link_ = platform::IsTetheredPhoneAddress(target);
  } else {
    // The adapter list is read outside the registry lock.
    usb_link_ = via_adb || platform::IsTetheredPhoneAddress(target);
  }

  if (address.ss_family == 0) return false;
  DestroyTcpTransport();
  auto fresh = std::make_unique<TcpTransport>(this, kTcpIdleTimeoutSeconds);
  TcpTransport* transport = fresh.get();
  std::unique_ptr<Transport> previous;  // none unless another connect raced this one
  {
    std::lock_guard<std::recursive_mutex> transports(transport_lock_);
    previous = std::exchange(tcp_transport_, std::move(fresh));
  }
  RetireTransport(std::move(previous));
  // Connecting is recorded and reported before the connection thread exists: a connection
  // refused at once reports Failed from that thread, which must come last. The report is made
  // without the transport lock, so the host may call back into the engine from it.
  MarkConnecting(id);
  PruneRegistry();
  ReportStatus(id, kPhoneConnecting);

  bool changed;
  {
    std::lock_guard<std::recursive_mutex> transports(transport_lock_);
    // Released in the meantime (another instance took the phone): nothing to connect.
    if (tcp_transport_.get() != transport) return false;
    if (transport->Connect(target, &id)) return true;
    changed = UpdatePhoneState(transport, kPhoneFailed);
  }
  AnnouncePhoneState(id, kPhoneFailed, changed);
  return false;
}

bool CameraInstance::ConnectOverMultiplexer(const PhoneId& id, uint32_t handle, bool last_route) {
  bool opened = false, started = false, failed_changed = false;
  // Transports taken from their owner under the lock are joined after it is released.
  std::unique_ptr<Transport> previous, failed;
  {
    std::lock_guard<std::recursive_mutex> transports(transport_lock_);
    previous = std::move(mux_transport_);
    auto tunnel = std::make_unique<UsbmuxTransport>(this);
    UsbmuxTransport* transport = tunnel.get();
    mux_transport_ = std::move(tunnel);
    if (transport->OpenTunnel(id, handle)) {
      // Connecting is recorded before the receive loop can report the end of the stream.
      MarkConnecting(id);
      opened = true;
      started = transport->Start();
    }
    if (!started) {
      NoteUsbTunnelFailure(handle);
      if (last_route) failed_changed = UpdatePhoneState(transport, kPhoneFailed);
      failed = std::move(mux_transport_);
    }
  }
  RetireTransport(std::move(previous));
  RetireTransport(std::move(failed));
  // The host hears of it with no engine lock held.
  if (opened) {
    PruneRegistry();
    ReportStatus(id, kPhoneConnecting);
  }
  if (!started && last_route) AnnouncePhoneState(id, kPhoneFailed, failed_changed);
  return started;
}

PhoneRecord* CameraInstance::PickAutoPhone(std::vector<std::unique_ptr<PhoneRecord>>& snapshot) {
  // An instance picks only once every lower slot is bound.
  for (uint32_t j = 0; j < index_; ++j) {
    InstanceRef lower{static_cast<int>(j)};
    if (!lower || lower->current_phone().IsZero()) return nullptr;
  }
  std::lock_guard<std::mutex> selecting(g_selection_lock);
  PhoneRecord* best = nullptr;
  int32_t best_score = -1000000;
  for (auto& r : snapshot) {
    if (!r->IsSelectable() || !IsIdleOrFailed(r->state)) continue;
    if (IsCurrentPhoneOfAnyInstance(r->id)) continue;
    int32_t score = std::max(r->net_score, r->usb_score);
    if (best == nullptr || score > best_score) {
      best = r.get();
      best_score = score;
    }
  }
  return best;
}

bool CameraInstance::PublishPhoneList() {
  EngineEvent select;
  select.kind = EngineEvent::kSelectPhone;
  bool have_select = false;
  const PhoneId current = current_phone();
  PhoneRegistry& reg = PhoneRegistry::Get();

  if (current.IsZero()) {
    {
      std::lock_guard<std::mutex> hold(reg.lock());
      if (PhoneRecord* pick = PickAutoPhone(reg.records())) {
        // Bound at once so that other instances skip it.
        set_current_phone(pick->id);
        select.phone_id = pick->id;
        have_select = true;
      }
    }
    if (!have_select) return false;
    // A binding changes what the other instances may pick and what this one lists: all of
    // them look again, this one before it connects.
    PhoneListChanged();
    PushEvent(select);
    return false;
  }

  std::vector<PhoneListEntry> entries;
  size_t others = 0;  // entries besides the active one
  {
    std::lock_guard<std::mutex> hold(reg.lock());
    const bool over_usb = usb_link_;
    for (auto& r : reg.records()) {
      PhoneListEntry entry;
      entry.id_text = r->id.IdText();
      entry.display_name.assign(r->name, strnlen(r->name, sizeof r->name));
      if (r->id == current && r->state == kPhoneStreaming) {
        // Reachable over USB as well: TryUsbRoute moves the stream there once that works.
        entry.active = true;
        entry.display_name += over_usb ? " [USB]" : " [WiFi]";
        entries.push_back(std::move(entry));
      } else if ((r->state == kPhoneIdle || r->state == kPhoneStreaming ||
                  r->state == kPhonePasscodeRequired) &&
                 !entry.display_name.empty() && others < kMaxListedPhones - 1) {
        entries.push_back(std::move(entry));
        ++others;
      }
    }
  }
  if (entries.empty() || host_events_ == nullptr) return false;
  host_events_->ReportPhoneList(entries);
  return true;
}

void CameraInstance::TryUsbRoute() {
  const PhoneId current = current_phone();
  const double now = clock_->Now();
  if (usb_probe_) {
    const RouteProbe::Outcome outcome = usb_probe_->outcome();
    const bool abandoned = probe_phone_ != current;
    if (outcome == RouteProbe::kPending && !abandoned && now < probe_deadline_) return;
    usb_probe_.reset();  // joins its connection thread; no lock is held
    if (!abandoned) SettleUsbTry(current, outcome == RouteProbe::kProved, now);
    return;
  }
  if (current.IsZero() || usb_link_) return;
  uint32_t handle = 0;
  bool via_adb = false;
  sockaddr_in target{};
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    PhoneRecord* r = reg.FindLocked(current);
    if (r == nullptr || r->state != kPhoneStreaming || !r->usb_present || r->UsbBackingOff(now)) {
      return;
    }
    handle = r->mux_usb_handle;
    via_adb = r->adb_route.sin_family != 0;
    target = via_adb ? r->adb_route : r->ipv4_route;
  }
  // Without a USB watcher's route, only an address on a tethering adapter leads over USB (the
  // adapter list is read outside the registry lock).
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&target);
  if (handle == 0 && !via_adb && !platform::IsTetheredPhoneAddress(address)) return;
  auto probe = std::make_unique<RouteProbe>();
  if (!(handle != 0 ? probe->OpenTunnel(current, handle) : probe->Connect(current, address))) {
    probe.reset();
    SettleUsbTry(current, false, now);
    return;
  }
  usb_probe_ = std::move(probe);
  probe_phone_ = current;
  probe_deadline_ = now + kProbeLimitSeconds;
}

void CameraInstance::SettleUsbTry(const PhoneId& id, bool proved, double now) {
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    if (PhoneRecord* r = reg.FindLocked(id)) {
      if (proved) {
        r->NoteUsbSuccess();
      } else {
        if (r->usb_score != INT32_MIN) --r->usb_score;
        r->NoteUsbFailure(now);
      }
    }
  }
  if (!proved) return;
  // The stream moves the usual way: the connect prefers the USB route that proved itself.
  EngineEvent select;
  select.kind = EngineEvent::kSelectPhone;
  select.phone_id = id;
  PushEvent(select);
}

std::vector<EngineEvent> CameraInstance::PendingEventsForTesting() {
  std::lock_guard<std::mutex> hold(event_lock_);
  return std::vector<EngineEvent>(events_.begin(), events_.end());
}
