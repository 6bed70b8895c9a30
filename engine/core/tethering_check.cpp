#include "engine/core/tethering_check.h"

bool TetheringCheck::IsTetheredPhoneAddress(const sockaddr* address) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!tried_) {
    // Armed before the first read, so a change in between is not missed.
    tried_ = true;
    armed_ = notifier_.Arm();
  }
  if (!armed_) return platform::IsTetheredPhoneAddress(address);
  if (!read_ || notifier_.TakeChange()) {
    adapters_.clear();
    read_ = platform::ListAdapters(adapters_);
  }
  return platform::IsTetheredPhoneAddress(address, adapters_);
}
