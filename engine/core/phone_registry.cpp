#include "engine/core/phone_registry.h"

#include <algorithm>
#include <cstring>

void PhoneRecord::SetName(const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  size_t n = strnlen(text, sizeof name - 1);
  std::memcpy(name, text, n);
  name[n] = '\0';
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

int32_t PhoneRegistry::GetPhoneState(const PhoneId& id) {
  std::lock_guard<std::mutex> hold(lock_);
  PhoneRecord* r = FindLocked(id);
  return r != nullptr ? r->state : kPhoneIdle;
}

std::string PhoneRegistry::PhoneName(const PhoneId& id) {
  std::lock_guard<std::mutex> hold(lock_);
  PhoneRecord* r = FindLocked(id);
  if (r == nullptr) return "Phone";
  return std::string(r->name, strnlen(r->name, sizeof r->name));
}

void PhoneRegistry::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  records_.clear();
}
