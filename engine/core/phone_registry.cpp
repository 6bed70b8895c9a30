/*
 * Keeps the phone records that the engine's threads share, with the rules for naming, retrying and
 * dropping them. Methods ending in Locked rely on the caller holding the mutex; GetPhoneState,
 * PhoneName and Clear lock that same non-recursive mutex, so they must not be called with it held.
 * Each record has its own allocation, so a pointer to one survives growth of the list but not the
 * record's removal.
 */
#include "engine/core/phone_registry.h"

#include <algorithm>
#include <cstring>

void PhoneRecord::SetName(const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  size_t n = strnlen(text, sizeof name - 1);
  std::memcpy(name, text, n);
  name[n] = '\0';
}

void PhoneRecord::NoteUsbFailure(double now) {
  constexpr double kFirstWait = 1.0, kLongestWait = 30.0;
  // Successive failures wait 1, 2, 4, 8, 16 and then 30 seconds, since the doubled 32 is capped.
  usb_backoff = usb_backoff == 0.0 ? kFirstWait : std::min(2.0 * usb_backoff, kLongestWait);
  usb_retry_at = now + usb_backoff;
}

PhoneRegistry& PhoneRegistry::Get() {
  static PhoneRegistry registry;
  return registry;
}

PhoneRecord* PhoneRegistry::FindLocked(const PhoneId& id) {
  for (auto& r : records_) {
    if (r->id == id) return r.get();
  }
  return nullptr;
}

PhoneRecord* PhoneRegistry::AppendLocked(const PhoneId& id) {
  auto record = std::make_unique<PhoneRecord>();
  record->id = id;
  records_.push_back(std::move(record));
  return records_.back().get();
}

int PhoneRegistry::RemoveRoutelessLocked() {
  size_t before = records_.size();
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [](const std::unique_ptr<PhoneRecord>& r) { return !r->HasRoute(); }),
                 records_.end());
  return static_cast<int>(before - records_.size());
}

int PhoneRegistry::MakeRoomLocked(double now) {
  // Phones that are connected, streaming or asking for a passcode stay, and so do those the
  // USB watchers report: they would not come back before the watcher reports them again.
  auto expendable = [](const std::unique_ptr<PhoneRecord>& r) {
    // An IPv4 or IPv6 route alone does not protect a record here.
    return (r->state == kPhoneIdle || r->state == kPhoneFailed) && !r->usb_present &&
           !r->HasUsbRoute() && r->mux_network_handle == 0;
  };
  const size_t before = records_.size();
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [&](const std::unique_ptr<PhoneRecord>& r) {
                                  return expendable(r) && now - r->heard_at > kExpirySeconds;
                                }),
                 records_.end());
  // Ends at 63 records or fewer, so that one append brings the list to 64 at most.
  while (records_.size() >= kCapacity) {
    auto oldest = records_.end();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      // The strict comparison means that of equally old records the one inserted first goes.
      if (expendable(*it) && (oldest == records_.end() || (*it)->heard_at < (*oldest)->heard_at)) {
        oldest = it;
      }
    }
    // No expendable record is left, and erasing end() would be undefined behaviour.
    if (oldest == records_.end()) break;
    records_.erase(oldest);
  }
  return static_cast<int>(before - records_.size());
}

int32_t PhoneRegistry::GetPhoneState(const PhoneId& id, int32_t unknown) {
  std::lock_guard<std::mutex> hold(lock_);
  PhoneRecord* r = FindLocked(id);
  return r != nullptr ? r->state : unknown;
}

std::string PhoneRegistry::PhoneName(const PhoneId& id) {
  std::lock_guard<std::mutex> hold(lock_);
  PhoneRecord* r = FindLocked(id);
  if (r == nullptr) return "Phone";
  // Returns a copy, which stays usable once the lock is released.
  return std::string(r->name, strnlen(r->name, sizeof r->name));
}

void PhoneRegistry::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  records_.clear();
}
