/*
 * Passes the engine's notifications to C function pointers supplied by the host, with the
 * instance's index as first argument so that the host can tell its cameras apart. Each report
 * loads its callback into a local before testing and calling it, so a null stored meanwhile by the
 * host's thread is not called. The status callback is reached through a pointer to one atomic
 * shared by the instances, not through a member of its own.
 */
#include "engine/api/host_camera_instance.h"

HostCameraInstance::HostCameraInstance(int count, uint32_t index,
                                       const std::atomic<ZStatusCallback>* status_callback)
    : CameraInstance(count, index, static_cast<HostEvents*>(this)),
      status_callback_(status_callback) {}

HostCameraInstance::~HostCameraInstance() {
  Unregister();
  ClearCallbacks();
  // Stopping belongs in this body: the callback members still exist and virtual calls still reach
  // this class's overrides, neither of which holds once the base destructor runs.
  Stop();
}

// Each store is atomic but the group is not, so an engine thread may briefly see new and old
// callbacks mixed.
void HostCameraInstance::SetCallbacks(const Callbacks& c) {
  button_ = c.button;
  video_size_ = c.video_size;
  phone_list_ = c.phone_list;
  values19_ = c.values19;
  values20_ = c.values20;
  values21_ = c.values21;
  values22_ = c.values22;
  focus_distance_ = c.focus_distance;
  name_list_ = c.name_list;
  format_list_ = c.format_list;
}

void HostCameraInstance::SetPasscodeLookup(ZPasscodeLookup lookup) { passcode_lookup_ = lookup; }

void HostCameraInstance::ClearCallbacks() {
  SetCallbacks(Callbacks{});
  passcode_lookup_ = nullptr;
}

bool HostCameraInstance::has_callbacks() const {
  return button_ || video_size_ || phone_list_ || values19_ || values20_ || values21_ ||
         values22_ || focus_distance_ || name_list_ || format_list_ || passcode_lookup_;
}

void HostCameraInstance::ReportStatus(const PhoneId& /*id*/, int32_t state) {
  if (status_callback_ == nullptr) return;
  // Loaded at each report, so a callback given to a later Initialize also serves instances that
  // already exist.
  if (ZStatusCallback cb = status_callback_->load()) cb(host_index(), state);
}

void HostCameraInstance::ReportPhoneList(const std::vector<PhoneListEntry>& entries) {
  // One load serves the whole list, so its entries all go to the same callback. An empty list
  // makes no call.
  ZPhoneListCallback cb = phone_list_;
  if (cb == nullptr) return;
  int position = 0;
  for (const PhoneListEntry& entry : entries) {
    cb(host_index(), position++, entry.id_text.c_str(), entry.display_name.c_str(),
       entry.active ? 1 : 0);
  }
}

int HostCameraInstance::ReportFormatList(const char* format_list_text) {
  ZFormatListCallback cb = format_list_;
  return cb ? cb(host_index(), format_list_text) : 0;
}

void HostCameraInstance::ReportVideoSize(int width, int height) {
  if (width == last_video_width_ && height == last_video_height_) return;
  ZVideoSizeCallback cb = video_size_;
  // Leaves before the size is remembered. If 1280x720 arrives with no callback set, the same size
  // is still reported once a callback is there.
  if (cb == nullptr) return;
  last_video_width_ = width;
  last_video_height_ = height;
  cb(host_index(), width, height);
}

void HostCameraInstance::ReportValues19(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (ZValuesU32Callback cb = values19_) cb(host_index(), a, b, c, d);
}

void HostCameraInstance::ReportValues20(float x, float y, float z, uint32_t n) {
  if (ZValues20Callback cb = values20_) cb(host_index(), x, y, z, n);
}

void HostCameraInstance::ReportValues21(float a, float b, float c, float d) {
  if (ZValues21Callback cb = values21_) cb(host_index(), a, b, c, d);
}

void HostCameraInstance::ReportValues22(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (ZValuesU32Callback cb = values22_) cb(host_index(), a, b, c, d);
}

void HostCameraInstance::ReportFocusDistance(uint32_t n, float x) {
  if (ZFocusDistanceCallback cb = focus_distance_) cb(host_index(), n, x);
}

void HostCameraInstance::ReportButton(uint32_t a, uint32_t b) {
  if (ZButtonCallback cb = button_) cb(host_index(), a, b);
}

void HostCameraInstance::ReportNameList(const char* text, uint32_t n) {
  if (ZNameListCallback cb = name_list_) cb(host_index(), text, n);
}

uint64_t HostCameraInstance::LookupPasscodeHash(const PhoneId& id, const char* phone_name) {
  ZPasscodeLookup cb = passcode_lookup_;
  return cb ? cb(host_index(), id.bytes, phone_name) : 0;
}
