/*
 * Turns the text of an adb device listing into serials, merges them into the watcher's device list
 * and picks local ports for the forwards. The functions keep no state and take no lock, so a
 * caller sharing the list between threads must hold its own lock around them.
 */
#include "engine/discovery/adb_device_list.h"

#include <algorithm>

namespace {

constexpr char kDeviceState[] = "device";
constexpr char kNetworkDevice[] = ":5555";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The serial of one line without its "\n", or empty when the line names no usable device.
std::string SerialOfLine(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The terminating NUL is not counted, so the length is 6: "ABC\tdevice" has 10 characters, is
  // cut to the 4 of "ABC\t" and then trimmed to "ABC".
  const size_t state_length = sizeof kDeviceState - 1;
  if (line.size() < state_length || line.compare(line.size() - state_length, state_length,
                                                 kDeviceState) != 0) {
    return {};
  }
  line.resize(line.size() - state_length);
  while (!line.empty() && IsSpace(line.back())) line.pop_back();
  if (line.find(kNetworkDevice) != std::string::npos) return {};
  return line;
}

}  // namespace

std::vector<std::string> ParseAdbDeviceSerials(const std::string& output) {
  std::vector<std::string> serials;
  size_t start = 0;
  for (;;) {
    const size_t end = output.find('\n', start);
    if (end == std::string::npos) break;
    std::string serial = SerialOfLine(output.substr(start, end - start));
    if (!serial.empty()) serials.push_back(std::move(serial));
    start = end + 1;
  }
  return serials;
}

bool MergeAdbSerials(std::vector<AdbDevice>& devices, const std::vector<std::string>& serials) {
  bool added = false;
  for (const std::string& serial : serials) {
    if (devices.size() >= kMaxAdbDevices) break;
    // Devices appended earlier in this loop are searched too, so a serial listed twice is added
    // once. Devices absent from the listing stay in the list.
    const bool known = std::any_of(devices.begin(), devices.end(),
                                   [&](const AdbDevice& d) { return d.serial == serial; });
    if (known) continue;
    AdbDevice device;
    device.serial = serial;
    devices.push_back(std::move(device));
    added = true;
  }
  return added;
}

uint16_t NextFreePort(const std::vector<AdbDevice>& devices, uint16_t AdbDevice::*field,
                      uint16_t first) {
  uint16_t port = first;
  for (;;) {
    const bool taken = std::any_of(devices.begin(), devices.end(),
                                   [&](const AdbDevice& d) { return d.*field == port; });
    if (!taken) return port;
    ++port;  // bounded: at most kMaxAdbDevices ports are taken
  }
}
