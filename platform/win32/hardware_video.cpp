/*
 * Returns a string literal, so callers have nothing to free.
 */
#include "platform/hardware_video.h"

namespace platform {

const char* HardwareVideoDeviceName() { return "dxva2"; }

}  // namespace platform
