// Outside input from USB phones: arbitrary "adb devices" output into the listing parser and
// the port assignment, and arbitrary tunnel bytes, in arbitrary chunks, into the message cutter
// of the multiplexer transport's receive loop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/message_protocol.h"
#include "engine/discovery/adb_device_list.h"
#include "engine/transport/message_cutter.h"

namespace {

void AdbListing(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  std::vector<AdbDevice> devices;
  MergeAdbSerials(devices, ParseAdbDeviceSerials(output));
  if (devices.size() > kMaxAdbDevices) std::abort();
  for (AdbDevice& d : devices) {
    if (d.serial.empty() || d.serial.find('\n') != std::string::npos) std::abort();
    d.announcement_port = NextFreePort(devices, &AdbDevice::announcement_port, 4600);
    d.stream_port = NextFreePort(devices, &AdbDevice::stream_port, 4699);
    if (d.stream_port < 4699 || d.stream_port > 4699 + 2 * kMaxAdbDevices) std::abort();
  }
}

void TunnelBytes(const uint8_t* data, size_t size) {
  static MessageCutter cutter;
  if (!cutter.Allocate()) return;
  size_t at = 0;
  while (at < size) {
    if (cutter.Oversized()) return;
    // Each chunk is as long as its first byte says (at least one byte), as recv may cut it.
    const size_t chunk = std::min<size_t>(size - at, data[at] + 1u);
    size_t offered = chunk;
    while (offered > 0 && !cutter.HasMessage()) {
      if (cutter.Oversized()) return;  // the receive loop ends the stream here
      const size_t wanted = cutter.Wanted();
      if (wanted == 0) std::abort();
      const size_t n = std::min(wanted, offered);
      std::memcpy(cutter.WritePointer(), data + at + (chunk - offered), n);
      cutter.Received(n);
      offered -= n;
    }
    at += chunk - offered;
    if (cutter.HasMessage()) {
      if (cutter.held() > msg::kMaxMessageLength) std::abort();
      if (cutter.announced_length() >= 4 && cutter.held() != cutter.announced_length()) std::abort();
      cutter.Consume();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    AdbListing(data + 1, size - 1);
  } else {
    TunnelBytes(data + 1, size - 1);
  }
  return 0;
}
