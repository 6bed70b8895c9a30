#pragma once

#include <cstdint>
#include <string>

// Process-wide table of device paths filled by device discovery: the microphone of each slot
// ("ROOT\ZelvoA<slot>") and the camera device of each slot ("ZelvoV<slot>"). Never cleared;
// a later match for the same hardware id replaces an earlier one.
namespace device_table {

constexpr const char* kCaptureCategory = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";

// Enumerates the capture interfaces and records the paths of ours. Records diagnostic 81
// when the devices cannot be enumerated.
void DiscoverDevices();

// Empty when not found (slot outside 0-3 too).
std::string MicrophonePath(uint32_t slot);
std::string CameraDevicePath(uint32_t slot);

}  // namespace device_table
