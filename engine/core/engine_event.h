#pragma once

#include <cstdint>

#include "engine/base/phone_id.h"

// One entry of a camera instance's event queue.
struct EngineEvent {
  enum Kind : uint32_t { kSelectPhone = 0, kRefreshList = 1 };
  uint32_t kind = kRefreshList;
  PhoneId phone_id;      // SelectPhone only
  uint32_t reserved = 0;
  double delay = 0.0;    // RefreshList only, seconds
};
