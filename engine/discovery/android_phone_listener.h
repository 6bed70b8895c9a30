#pragma once

#include <cstdint>

#include "engine/base/phone_id.h"

// Receives Android phones found over USB through adb port forwards.
class AndroidPhoneListener {
 public:
  // `port` is the local forwarded stream port in host byte order.
  virtual void OnAdbPhoneFound(const PhoneId& id, uint16_t kind, const char* name, uint16_t port) = 0;
  virtual void OnAdbPhoneLost(const PhoneId& id) = 0;

 protected:
  ~AndroidPhoneListener() = default;
};
