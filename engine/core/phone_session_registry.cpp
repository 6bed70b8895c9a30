// The phone registry updates made by a camera instance: discovery reports, the failure
// bookkeeping of SetPhoneState, pruning and the passcode entry point. The registry lock is
// never held while calling out (PhoneListChanged, PruneRegistry, ReportStatus).

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "engine/core/camera_instance.h"
#include "engine/base/message_protocol.h"
#include "engine/core/passcode.h"
#include "engine/core/phone_registry.h"
#include "engine/core/phone_session.h"
#include "engine/transport/transport.h"
#include "platform/adapters.h"

namespace {

bool IsIpFamily(const sockaddr* address) {
  return address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6);
}

void StoreRoute(PhoneRecord& r, const sockaddr* address, uint16_t port_be) {
  if (address->sa_family == AF_INET) {
    std::memcpy(&r.ipv4_route, address, sizeof r.ipv4_route);
    r.ipv4_route.sin_port = port_be;
  } else {
    std::memcpy(&r.ipv6_route, address, sizeof r.ipv6_route);
    r.ipv6_route.sin6_port = port_be;
  }
}

// What a network sighting can change in a record.
bool SameSighting(const PhoneRecord& a, const PhoneRecord& b) {
  return a.kind == b.kind && a.usb_present == b.usb_present &&
         std::strcmp(a.name, b.name) == 0 &&
         std::memcmp(&a.ipv4_route, &b.ipv4_route, sizeof a.ipv4_route) == 0 &&
         std::memcmp(&a.ipv6_route, &b.ipv6_route, sizeof a.ipv6_route) == 0;
}

int32_t AfterSuccess(int32_t score) {
  if (score == INT32_MAX) return score;
  int32_t sum = score + 1;
  return sum > 0 ? sum : 0;
}

int32_t Decrement(int32_t score) { return score == INT32_MIN ? score : score - 1; }

// A USB watcher reports the device. The watchers report a device again and again while it is
// there; only the first report after it was lost (or ever) gives a failed route a fresh start.
void NoteUsbArrival(PhoneRecord& r) {
  if (!r.usb_attached) r.NoteUsbSuccess();
  r.usb_attached = true;
}

// What a failed connection tells about the record's routes and scores.
void RecordFailure(PhoneRecord& r, const Transport& t, double now) {
  const sockaddr_storage& peer = t.peer_address();
  if (r.kind == 2 && std::memcmp(&peer, &r.adb_route, sizeof(sockaddr_in)) == 0) {
    r.usb_present = false;
    r.adb_route = sockaddr_in{};
    r.NoteUsbFailure(now);
  } else if (t.usb_flag()) {
    bool was_low = r.usb_score < -10;
    r.usb_score = Decrement(r.usb_score);
    if (was_low) r.usb_present = false;
    r.NoteUsbFailure(now);
  } else if (std::memcmp(&peer, &r.ipv4_route, sizeof(sockaddr_in)) == 0) {
    r.ipv4_route = sockaddr_in{};
    r.net_score = std::max(Decrement(r.net_score), -10);
  } else if (std::memcmp(&peer, &r.ipv6_route, sizeof(sockaddr_in6)) == 0) {
    r.ipv6_route = sockaddr_in6{};
    r.net_score = std::max(Decrement(r.net_score), -10);
  } else {
    bool was_low = r.net_score < -10;
    r.net_score = Decrement(r.net_score);
    if (was_low) {
      r.ipv4_route = sockaddr_in{};
      r.ipv6_route = sockaddr_in6{};
    }
  }
}

}  // namespace

// Every announcement datagram comes here, from each multicast socket that receives it, many
// times a second: only a sighting that changes the record changes the list.
void PhoneSession::OnNetworkPhoneFound(const PhoneId& id, uint16_t kind, const char* name,
                                       const sockaddr* address, uint16_t port_be) {
  if (!IsIpFamily(address)) return;
  // Asked before the lock is taken: it may read the adapter list.
  const bool tethered = tethering_.IsTetheredPhoneAddress(address);
  const double now = clock_->Now();
  bool changed = true;
  int removed = 0;
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    PhoneRecord* r = reg.FindLocked(id);
    if (r != nullptr) {
      const PhoneRecord before = *r;
      StoreRoute(*r, address, port_be);
      // A sighting off a tethering adapter speaks for the network only: it must not unmark a
      // phone that adb or the multiplexer reach over USB (the app keeps announcing on Wi-Fi
      // after it is plugged in, and the reconnect over USB would never come).
      const bool usb_route = r->adb_route.sin_family != 0 || r->mux_usb_handle != 0;
      if (address->sa_family == AF_INET && (tethered || !usb_route)) r->usb_present = tethered;
      r->SetName(name);
      r->kind = kind;
      r->heard_at = now;
      changed = !SameSighting(before, *r);
    } else {
      // Ids from the network cost a record each: a crowded or hostile network must not grow
      // the list without bound.
      removed = reg.MakeRoomLocked(now);
      if (reg.records().size() < PhoneRegistry::kCapacity) {
        // A first sighting is not trusted to be on USB yet.
        r = reg.AppendLocked(id);
        StoreRoute(*r, address, port_be);
        r->SetName(name);
        r->kind = kind;
        r->heard_at = now;
      } else {
        changed = removed > 0;
      }
    }
  }
  if (changed) PhoneListChanged();
  if (removed > 0) PhonesLost();
}

void PhoneSession::OnIosPhoneFound(const PhoneId& id, uint16_t kind, uint32_t handle, bool over_usb,
                                   const char* name) {
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    bool found = false;
    for (auto& r : reg.records()) {
      if (r->id != id) continue;
      found = true;
      if (over_usb) {
        r->mux_usb_handle = handle;
        r->usb_present = true;
        NoteUsbArrival(*r);
      } else {
        r->mux_network_handle = handle;
      }
      r->usb_score = 5;
      r->SetName(name);
    }
    if (!found) {
      PhoneRecord* r = reg.AppendLocked(id);
      if (over_usb) {
        r->mux_usb_handle = handle;
        r->usb_present = true;
        NoteUsbArrival(*r);
      } else {
        r->mux_network_handle = handle;
      }
      r->SetName(name);
      r->kind = kind;
    }
  }
  PhoneListChanged();
}

void PhoneSession::OnIosDeviceLost(uint32_t handle) {
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    for (auto& r : reg.records()) {
      if (r->mux_usb_handle == handle) {
        r->mux_usb_handle = 0;
        r->usb_present = false;
        r->usb_attached = false;
      }
      if (r->mux_network_handle == handle) r->mux_network_handle = 0;
    }
  }
  PruneRegistry();
}

void PhoneSession::OnAdbPhoneFound(const PhoneId& id, uint16_t kind, const char* name, uint16_t port) {
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    bool found = false;
    auto apply = [&](PhoneRecord& r) {
      NoteUsbArrival(r);
      r.usb_present = true;
      r.usb_score = 1;
      r.adb_route = platform::LoopbackAddress(port);
      r.SetName(name);
    };
    for (auto& r : reg.records()) {
      if (r->id != id) continue;
      found = true;
      apply(*r);
    }
    if (!found) {
      PhoneRecord* r = reg.AppendLocked(id);
      apply(*r);
      r->kind = kind;
    }
  }
  PhoneListChanged();
}

void PhoneSession::OnAdbPhoneLost(const PhoneId& id) {
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    if (PhoneRecord* r = reg.FindLocked(id)) {
      r->usb_present = false;
      r->adb_route = sockaddr_in{};
      r->usb_attached = false;
    }
  }
  PruneRegistry();
}

void PhoneSession::SetPhoneState(Transport* transport, int32_t state) {
  if (transport == nullptr) return;
  const bool changed = UpdatePhoneState(transport, state);
  AnnouncePhoneState(transport->phone_id(), state, changed);
}

bool PhoneSession::UpdatePhoneState(Transport* transport, int32_t state) {
  if (transport == nullptr) return false;
  const double now = clock_->Now();
  PhoneRegistry& reg = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(reg.lock());
  PhoneRecord* r = reg.FindLocked(transport->phone_id());
  if (r == nullptr) return false;
  const bool changed = r->state != state;
  r->state = state;
  if (state == kPhoneStreaming) {
    if (transport->usb_flag() || (r->kind == 2 && r->usb_present)) {
      r->usb_score = AfterSuccess(r->usb_score);
    } else {
      r->net_score = AfterSuccess(r->net_score);
    }
    // Only a stream that really runs over USB ends the USB route's back-off.
    const sockaddr_storage& peer = transport->peer_address();
    if (transport->usb_flag() || (r->adb_route.sin_family != 0 &&
                                  std::memcmp(&peer, &r->adb_route, sizeof r->adb_route) == 0)) {
      r->NoteUsbSuccess();
    }
  } else if (state == kPhoneFailed) {
    RecordFailure(*r, *transport, now);
  }
  return changed;
}

void PhoneSession::AnnouncePhoneState(const PhoneId& id, int32_t state, bool changed) {
  PruneRegistry();
  if (changed && state != kPhoneConnecting) PhoneListChanged();
  ReportStatus(id, state);
}

void PhoneSession::NoteUsbTunnelFailure(uint32_t handle) {
  const double now = clock_->Now();
  PhoneRegistry& reg = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(reg.lock());
  for (auto& r : reg.records()) {
    if (r->mux_network_handle == handle || r->mux_usb_handle == handle) {
      r->usb_score = Decrement(r->usb_score);
      r->NoteUsbFailure(now);
      break;
    }
  }
}

void PhoneSession::PruneRegistry() {
  int removed;
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    removed = reg.RemoveRoutelessLocked();
  }
  if (removed > 0) {
    PhoneListChanged();
    PhonesLost();
  }
}

void PhoneSession::ClearRegistry() { PhoneRegistry::Get().Clear(); }

uint64_t SetPasscodeForPhone(CameraInstance* instance0, const PhoneId& id, const char* text) {
  if (instance0 == nullptr) return 0;
  const uint64_t hash = PasscodeHash(text != nullptr ? text : "");
  {
    PhoneRegistry& reg = PhoneRegistry::Get();
    std::lock_guard<std::mutex> hold(reg.lock());
    if (PhoneRecord* r = reg.FindLocked(id)) r->state = kPhoneIdle;
  }
  instance0->PhoneListChanged();
  return hash;
}
