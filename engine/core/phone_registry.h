#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/phone_id.h"
#include "platform/socket.h"

enum PhoneState : int32_t {
  kPhoneIdle = 0,
  kPhoneFailed = 1,
  kPhoneConnecting = 2,
  kPhoneStreaming = 3,
  kPhonePasscodeRequired = 4,
};

// What the discovery paths learnt about one phone. Every field is read and written under the
// registry lock.
struct PhoneRecord {
  uint32_t kind = 0;  // only 2 and 7 are selectable
  PhoneId id;
  char name[256] = {};  // NUL-terminated, at most 255 characters
  sockaddr_in ipv4_route{};   // family 0 = none
  sockaddr_in6 ipv6_route{};  // family 0 = none
  uint32_t mux_network_handle = 0;
  uint32_t mux_usb_handle = 0;
  bool usb_present = false;
  sockaddr_in adb_route{};  // 127.0.0.1 and the forwarded stream port; family 0 = none
  int32_t state = kPhoneIdle;
  int32_t net_score = 0;
  int32_t usb_score = 0;
  // After a failed USB connection the USB route waits usb_backoff seconds (1 doubling to 30)
  // from the failure, until usb_retry_at on the engine's clock, unless the phone is reached
  // no other way. A success or a new arrival of the device clears it.
  double usb_backoff = 0.0;
  double usb_retry_at = 0.0;
  // A USB watcher has the device (cleared only when it loses it): a report while clear is an
  // arrival.
  bool usb_attached = false;
  // When network discovery last reported the phone, on the engine's clock.
  double heard_at = 0.0;

  bool HasRoute() const {
    return ipv4_route.sin_family != 0 || ipv6_route.sin6_family != 0 || adb_route.sin_family != 0 ||
           mux_usb_handle != 0 || mux_network_handle != 0;
  }
  bool IsSelectable() const { return kind == 2 || kind == 7; }
  bool HasUsbRoute() const { return mux_usb_handle != 0 || adb_route.sin_family != 0; }
  bool HasNetworkRoute() const {
    return ipv4_route.sin_family != 0 || ipv6_route.sin6_family != 0 || mux_network_handle != 0;
  }
  bool UsbBackingOff(double now) const { return usb_backoff > 0.0 && now < usb_retry_at; }
  void NoteUsbFailure(double now);
  void NoteUsbSuccess() { usb_backoff = usb_retry_at = 0.0; }
  // A non-empty name replaces the display name, cut to 255 characters.
  void SetName(const char* text);
};

// The process-wide list of known phones, in insertion order, and its lock.
class PhoneRegistry {
 public:
  static PhoneRegistry& Get();

  std::mutex& lock() { return lock_; }

  // The following require the lock to be held by the caller.
  std::vector<std::unique_ptr<PhoneRecord>>& records() { return records_; }
  PhoneRecord* FindLocked(const PhoneId& id);
  PhoneRecord* AppendLocked(const PhoneId& id);
  // Removes every record without a route; returns how many went.
  int RemoveRoutelessLocked();
  // Before a record for a phone seen only on the network is added: removes the records that
  // are known only from network discovery, neither connected nor waiting for a passcode, and not
  // heard for kExpirySeconds; then, while the list holds kCapacity records or more, the
  // least recently heard of them. Returns how many went; the list may still be full when
  // every record must stay.
  int MakeRoomLocked(double now);
  static constexpr size_t kCapacity = 64;
  static constexpr double kExpirySeconds = 120.0;

  // These take the lock themselves.
  // `unknown` (Idle unless given) when no record has the id.
  int32_t GetPhoneState(const PhoneId& id, int32_t unknown = kPhoneIdle);
  std::string PhoneName(const PhoneId& id);  // "Phone" when unknown
  void Clear();

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<PhoneRecord>> records_;
};
