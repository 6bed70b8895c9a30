#include "platform/hardware_video.h"

namespace platform {

// Several device types may be offered here (VA-API, VDPAU, ...); the first that opens wins.
const char* HardwareVideoDeviceName() { return nullptr; }

}  // namespace platform
