/*
 * Matches enumerated capture interfaces against eight fixed hardware ids and keeps the matching
 * paths for lookup by slot. Discovery fills the table and the two path getters read it, both under
 * one mutex. Until a discovery pass has found a device, its path reads as empty.
 */
#include "engine/output/device_table.h"

#include <mutex>
#include <vector>

#include "engine/base/diagnostic_log.h"
#include "platform/device_registry.h"

namespace device_table {
namespace {

constexpr int kEntries = 8;  // microphones of slots 0-3, then camera devices of slots 0-3
constexpr const char* kHardwareIds[kEntries] = {
    "ROOT\\ZelvoA0", "ROOT\\ZelvoA1", "ROOT\\ZelvoA2", "ROOT\\ZelvoA3",
    "ZelvoV0",       "ZelvoV1",       "ZelvoV2",       "ZelvoV3",
};

std::mutex table_mutex;
std::string table[kEntries];

std::string Entry(int index) {
  // The return value is copied before the lock is released, so a concurrent discovery cannot
  // change the string mid-copy.
  std::lock_guard<std::mutex> lock(table_mutex);
  return table[index];
}

}  // namespace

void DiscoverDevices() {
  std::vector<platform::DeviceInterfaceInfo> interfaces;
  bool folder_absent = false;
  if (!platform::EnumerateDeviceInterfaces(kCaptureCategory, &interfaces, &folder_absent)) {
    // No device folder yet simply means no device has been published.
    if (!folder_absent) RecordDiagnostic("s", 81);
    return;
  }
  // Locked only after enumeration, so lookups do not wait for the device scan.
  std::lock_guard<std::mutex> lock(table_mutex);
  for (const auto& device : interfaces) {
    if (device.hardware_ids.empty()) continue;
    for (int i = 0; i < kEntries; ++i) {
      if (device.hardware_ids.front() == kHardwareIds[i]) table[i] = device.path;
    }
  }
}

std::string MicrophonePath(uint32_t slot) { return slot < 4 ? Entry(static_cast<int>(slot)) : ""; }
// Camera entries follow the four microphones: slot 2 reads entry 6.
std::string CameraDevicePath(uint32_t slot) { return slot < 4 ? Entry(4 + static_cast<int>(slot)) : ""; }

}  // namespace device_table
