#pragma once
// Phone ids for tests.

#include <cstdint>

#include "engine/base/phone_id.h"

namespace test_support {

// An id with the given first bytes and a fixed last byte, so that it is never all zero (the
// probe id) and never equal to an id whose first bytes differ.
inline PhoneId PhoneIdOf(uint8_t first, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0) {
  PhoneId id;
  id.bytes[0] = first;
  id.bytes[1] = b1;
  id.bytes[2] = b2;
  id.bytes[3] = b3;
  id.bytes[15] = 0x77;
  return id;
}

}  // namespace test_support
