#pragma once

#include <atomic>
#include <cstdint>

#include "engine/api/engine_api.h"
#include "engine/base/host_events.h"
#include "engine/core/camera_instance.h"

// The most-derived camera instance: turns the engine's notifications into calls of the host's
// callbacks. Callbacks are read on engine threads and replaced on the host's thread, so each
// is held atomically; an empty one makes its operation do nothing (and return 0).
class HostCameraInstance : public CameraInstance, public HostEvents {
 public:
  // Host callback slots 1 to 10, in SetCallback's argument order.
  struct Callbacks {
    ZButtonCallback button = nullptr;
    ZVideoSizeCallback video_size = nullptr;
    ZPhoneListCallback phone_list = nullptr;
    ZValuesU32Callback values19 = nullptr;
    ZValues20Callback values20 = nullptr;
    ZValues21Callback values21 = nullptr;
    ZValuesU32Callback values22 = nullptr;
    ZFocusDistanceCallback focus_distance = nullptr;
    ZNameListCallback name_list = nullptr;
    ZFormatListCallback format_list = nullptr;
  };

  // `status_callback` is the process-wide status callback; not owned.
  HostCameraInstance(int count, uint32_t index,
                     const std::atomic<ZStatusCallback>* status_callback);
  // Leaves the instance list first (other instances' threads then no longer reach it), then
  // empties every callback, so none fires while the instance stops.
  ~HostCameraInstance() override;

  void SetCallbacks(const Callbacks& callbacks);
  void SetPasscodeLookup(ZPasscodeLookup lookup);
  // True while any host callback or the passcode lookup is set.
  bool has_callbacks() const;

  // PhoneSession
  void ReportStatus(const PhoneId& id, int32_t state) override;

  // HostEvents
  void ReportPhoneList(const std::vector<PhoneListEntry>& entries) override;
  int ReportFormatList(const char* format_list_text) override;
  void ReportVideoSize(int width, int height) override;
  void ReportValues19(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void ReportValues20(float x, float y, float z, uint32_t n) override;
  void ReportValues21(float a, float b, float c, float d) override;
  void ReportValues22(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override;
  void ReportFocusDistance(uint32_t n, float x) override;
  void ReportButton(uint32_t a, uint32_t b) override;
  void ReportNameList(const char* text, uint32_t n) override;
  uint64_t LookupPasscodeHash(const PhoneId& id, const char* phone_name) override;
  using CameraInstance::LookupPasscodeHash;

 private:
  void ClearCallbacks();
  int host_index() const { return static_cast<int>(index()); }

  const std::atomic<ZStatusCallback>* status_callback_;
  std::atomic<ZButtonCallback> button_{nullptr};
  std::atomic<ZVideoSizeCallback> video_size_{nullptr};
  std::atomic<ZPhoneListCallback> phone_list_{nullptr};
  std::atomic<ZValuesU32Callback> values19_{nullptr};
  std::atomic<ZValues20Callback> values20_{nullptr};
  std::atomic<ZValues21Callback> values21_{nullptr};
  std::atomic<ZValuesU32Callback> values22_{nullptr};
  std::atomic<ZFocusDistanceCallback> focus_distance_{nullptr};
  std::atomic<ZPasscodeLookup> passcode_lookup_{nullptr};
  std::atomic<ZNameListCallback> name_list_{nullptr};
  std::atomic<ZFormatListCallback> format_list_{nullptr};
  // The last size reported; the present step on the decode thread is the only caller.
  int last_video_width_ = 0;
  int last_video_height_ = 0;
};
