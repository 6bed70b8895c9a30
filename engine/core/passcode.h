#pragma once

#include <cstdint>

#include "engine/base/phone_id.h"

class CameraInstance;

// ESetPasscode: returns the passcode hash for the host to keep, puts the phone back to Idle
// (silently) and has instance 0 republish the list. 0 when instance 0 does not exist.
uint64_t SetPasscodeForPhone(CameraInstance* instance0, const PhoneId& id, const char* text);
