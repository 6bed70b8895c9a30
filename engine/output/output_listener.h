#pragma once

#include <cstdint>

// What the camera output forwards from the consumer to the phone.
class OutputListener {
 public:
  virtual ~OutputListener() = default;
  // The consumer's reader value changed: Button {4, value} to the phone.
  virtual void OnReaderValue(uint32_t value) = 0;
  // The consumer's reader-active flag changed: Button {2, 0 or 1} to the phone.
  virtual void OnReaderActive(bool active) = 0;
};
