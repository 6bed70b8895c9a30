#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/api/engine_api.h"
#include "engine/api/host_camera_instance.h"

// The camera instances of the process, by slot, and what the exports do with them. The exports
// run on the host's thread only, so the table itself takes no lock.
class InstanceTable {
 public:
  static constexpr int kSlots = 4;

  // The one table behind the exports.
  static InstanceTable& Process();

  InstanceTable() = default;
  ~InstanceTable();  // Destroys the instances still in their slots.

  InstanceTable(const InstanceTable&) = delete;
  InstanceTable& operator=(const InstanceTable&) = delete;

  void Initialize(int count, ZStatusCallback status_callback);
  void Uninitialize(uint32_t index);
  int Open();
  int AudioDisabled(uint32_t index);
  void SetCallbacks(uint32_t index, const HostCameraInstance::Callbacks& callbacks);
  void SetPasscodeLookup(uint32_t index, ZPasscodeLookup lookup);
  void ButtonEvent(uint32_t index, int code, int value);
  void Focus(uint32_t index, float x, float y, uint32_t flag);
  void FocusDistance(uint32_t index, int mode, float distance);
  void SetActiveIdx(int index);
  void SetBlank(uint8_t blank);
  void SetVideoFormat(uint32_t index, int format_index);
  void SelectPhone(uint32_t index, const char* id_text);
  void Refresh();
  uint64_t SetPasscode(const uint8_t* phone_id16, const char* passcode);

  // Null for an index above 3 or an empty slot.
  HostCameraInstance* At(uint32_t index) const;
  int opened_count() const { return opened_count_; }

 private:
  std::unique_ptr<HostCameraInstance> slots_[kSlots];
  int opened_count_ = 0;  // never decreases
  std::atomic<ZStatusCallback> status_callback_{nullptr};
};
