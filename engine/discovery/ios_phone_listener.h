#pragma once

#include <cstdint>

#include "engine/base/phone_id.h"

// Receives iPhones found through the USB multiplexer service.
class IosPhoneListener {
 public:
  virtual void OnIosPhoneFound(const PhoneId& id, uint16_t kind, uint32_t handle, bool over_usb,
                               const char* name) = 0;
  virtual void OnIosDeviceLost(uint32_t handle) = 0;

 protected:
  ~IosPhoneListener() = default;
};
