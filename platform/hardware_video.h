#pragma once
// Which hardware video decoding the platform uses.

namespace platform {

// FFmpeg's name of the hardware device type to decode with ("dxva2" on Windows), or nullptr
// where any type the decoder offers and that opens here will do.
const char* HardwareVideoDeviceName();

}  // namespace platform
