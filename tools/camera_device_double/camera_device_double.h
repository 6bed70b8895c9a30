#pragma once
// Plays a virtual camera device "ZelvoV<slot>" for tests and manual runs: publishes it in the
// device folder and answers the open, status, picture and close requests with configurable
// values, keeping the pictures it receives.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_registry.h"

struct CameraDeviceConfig {
  uint32_t slot = 0;
  uint32_t version = 100;      // 100 current, 2 legacy
  uint32_t width = 640;
  uint32_t height = 360;
  uint32_t format_flag = 1;    // non-zero: YUY2, zero: RGB24
  uint32_t interval = 333333;  // 100 ns units; 0 means 30 fps
  uint32_t active = 1;         // a reader is streaming
  uint32_t valid = 1;          // picture replies carry a valid format
  uint32_t reader_value = 0;
  uint32_t reader_active = 0;
  bool fail_status = false;    // answer the status request with an error status
  int stall_once_ms = 0;       // the next status or picture request is answered this late
  std::string folder;          // empty: the default device folder
};

class CameraDeviceDouble {
 public:
  static constexpr const char* kCaptureCategory = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";

  // nullptr when the device cannot be published.
  static std::unique_ptr<CameraDeviceDouble> Start(const CameraDeviceConfig& config);
  ~CameraDeviceDouble();

  // Changes the values of later replies.
  void Update(const CameraDeviceConfig& config);

  struct Counts {
    int opens = 0, closes = 0, status_requests = 0, pictures = 0, unknown = 0;
  };
  Counts counts() const;
  std::vector<uint8_t> last_picture() const;
  uint32_t last_picture_code() const;
  // Waits until at least `pictures` pictures arrived; false on time-out.
  bool WaitForPictures(int pictures, int timeout_ms) const;

  const std::string& socket_path() const { return device_->socket_path(); }

 private:
  CameraDeviceDouble() = default;
  int32_t Answer(uint32_t code, const uint8_t* input, size_t input_length, uint8_t* output,
                 size_t capacity, uint32_t* information);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  CameraDeviceConfig config_;
  Counts counts_;
  std::vector<uint8_t> last_picture_;
  uint32_t last_picture_code_ = 0;
  std::unique_ptr<platform::PublishedDevice> device_;
};
