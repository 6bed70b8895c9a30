#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/message_protocol.h"

// One Android phone attached through adb, with its two local port forwards.
struct AdbDevice {
  std::string serial;
  uint16_t announcement_port = 0;  // forwarded to the phone's 4697
  uint16_t stream_port = 0;        // forwarded to the phone's 4699
  std::array<uint8_t, msg::kAnnouncementLength> announcement{};  // zero until one is read
  bool unconfirmed = false;  // set before each probe, cleared when it reads an announcement
};

constexpr uint16_t kFirstAnnouncementPort = 4600;
constexpr uint16_t kFirstStreamPort = 4699;
// More devices than this are not taken from a listing: the ports would run past the range.
constexpr size_t kMaxAdbDevices = 64;

// The serials of an "adb devices" listing whose state is "device", in listing order:
//
//   List of devices attached\r\n          header: no device
//   0123456789ABCDEF\tdevice\r\n          a device (the line may also end in a bare \n)
//   R58M12345\tunauthorized\r\n           not usable yet: no device
//   192.168.1.7:5555\tdevice\r\n          adb over the network: skipped
//
// A line is taken only when its "\n" arrived; serials are trimmed of trailing white space and
// empty ones dropped.
std::vector<std::string> ParseAdbDeviceSerials(const std::string& output);

// Appends a device for every serial not yet in `devices` (up to kMaxAdbDevices); true when one
// was added.
bool MergeAdbSerials(std::vector<AdbDevice>& devices, const std::vector<std::string>& serials);

// The smallest port from `first` upward that no device holds in `field`, the asking device's own
// current port included (so a device that already has ports moves to new ones).
uint16_t NextFreePort(const std::vector<AdbDevice>& devices, uint16_t AdbDevice::*field,
                      uint16_t first);
