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

  bool HasRoute() const {
    return ipv4_route.sin_family != 0 || ipv6_route.sin6_family != 0 || adb_route.sin_family != 0 ||
           mux_usb_handle != 0 || mux_network_handle != 0;
  }
  bool IsSelectable() const { return kind == 2 || kind == 7; }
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

  // These take the lock themselves.
  int32_t GetPhoneState(const PhoneId& id);
  std::string PhoneName(const PhoneId& id);  // "Phone" when unknown
  void Clear();

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<PhoneRecord>> records_;
};
