/*
 * Answers camera requests from a configuration that may change while the device runs, and counts
 * what arrives. Start publishes a device whose handler calls Answer, which picks the reply by
 * request code, updates the counters and wakes WaitForPictures. One mutex guards the
 * configuration, the counters and the last picture, so the reading methods return copies taken
 * under it. The handler holds a plain pointer to the object, so the device must stop before the
 * object goes away.
 */
#include "tools/camera_device_double/camera_device_double.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);

void PutWords(uint8_t* output, size_t capacity, const std::vector<uint32_t>& words,
              uint32_t* information) {
  // Cuts the reply to the caller's buffer and reports the bytes written: seven words take 28
  // bytes, so a capacity of 20 gets only the first five.
  size_t n = std::min(capacity, words.size() * 4);
  std::memcpy(output, words.data(), n);
  *information = static_cast<uint32_t>(n);
}

}  // namespace

std::unique_ptr<CameraDeviceDouble> CameraDeviceDouble::Start(const CameraDeviceConfig& config) {
  std::unique_ptr<CameraDeviceDouble> d(new CameraDeviceDouble());
  d->config_ = config;
  platform::PublishedDevice::Options options;
  options.name = "ZelvoV" + std::to_string(config.slot);
  options.categories = {kCaptureCategory};
  options.hardware_ids = {"ZelvoV" + std::to_string(config.slot)};
  options.folder = config.folder;
  options.max_output = 64;
  CameraDeviceDouble* self = d.get();
  d->device_ = platform::PublishedDevice::Publish(
      options, [self](uint32_t code, const uint8_t* in, size_t in_len, uint8_t* out, size_t cap,
                      uint32_t* info) { return self->Answer(code, in, in_len, out, cap, info); });
  if (!d->device_) return nullptr;
  return d;
}

CameraDeviceDouble::~CameraDeviceDouble() {
  if (device_) device_->Stop();  // before the members the handler uses go away
}

void CameraDeviceDouble::Update(const CameraDeviceConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The slot survives an update because the published name was built from it and Answer derives
  // the picture code from it.
  const uint32_t slot = config_.slot;
  config_ = config;
  config_.slot = slot;
}

CameraDeviceDouble::Counts CameraDeviceDouble::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

std::vector<uint8_t> CameraDeviceDouble::last_picture() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_picture_;
}

uint32_t CameraDeviceDouble::last_picture_code() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_picture_code_;
}

bool CameraDeviceDouble::WaitForPictures(int pictures, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return counts_.pictures >= pictures; });
}

int32_t CameraDeviceDouble::Answer(uint32_t code, const uint8_t* input, size_t input_length,
                                   uint8_t* output, size_t capacity, uint32_t* information) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (config_.stall_once_ms > 0 && (code == 0x222008 || code >= 0x222010)) {
    const int stall_ms = config_.stall_once_ms;
    // Cleared before the lock is released, so only one request is delayed; the others are answered
    // during the sleep.
    config_.stall_once_ms = 0;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    lock.lock();
  }
  const CameraDeviceConfig& c = config_;
  // A legacy device takes pictures on slot 0's code.
  const uint32_t picture_code = 0x222010 + (c.version == 2 ? 0 : 4 * c.slot);
  int32_t status = kStatusSuccess;
  // Tested before the length check, so a picture of any length is counted and kept. For slot 2 the
  // code is 0x222018, or 0x222010 when the version is 2.
  if (code == picture_code) {
    ++counts_.pictures;
    last_picture_.assign(input, input + input_length);
    last_picture_code_ = code;
    PutWords(output, capacity,
             {c.width, c.height, c.valid, c.format_flag, c.interval, c.reader_value, c.reader_active},
             information);
  } else if (input_length < 8) {
    status = kStatusInvalidParameter;
  } else if (code == 0x222000) {
    ++counts_.opens;
  } else if (code == 0x222004) {
    ++counts_.closes;
  } else if (code == 0x222008) {
    ++counts_.status_requests;
    if (c.fail_status) {
      status = kStatusInvalidParameter;
    } else {
      PutWords(output, capacity, {c.version, c.width, c.height, c.active, c.format_flag, c.interval, 0, 0},
               information);
    }
  } else {
    // Reached only with at least 8 input bytes; a shorter unknown request gets the invalid
    // parameter status and is not counted.
    ++counts_.unknown;
    status = platform::kStatusInvalidDeviceRequest;
  }
  changed_.notify_all();
  return status;
}
