#include "engine/transport/usbmux_transport.h"

// The transport of a build without the USB multiplexer library: no tunnel ever opens, so the
// caller treats the device as unreachable. The watcher of such a build reports no device.
UsbmuxTransport::UsbmuxTransport(TransportListener* listener, platform::Clock& clock)
    : listener_(listener), clock_(&clock) {}

UsbmuxTransport::~UsbmuxTransport() = default;

bool UsbmuxTransport::OpenTunnel(const PhoneId& /*id*/, uint32_t device_handle) {
  device_handle_ = device_handle;
  return false;
}

bool UsbmuxTransport::Start() { return false; }

bool UsbmuxTransport::Send(const uint8_t* /*bytes*/, size_t /*length*/) { return false; }

void UsbmuxTransport::Abort() {}
