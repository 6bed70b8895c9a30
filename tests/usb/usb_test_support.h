#pragma once
// Doubles for the device side of USB phones: a phone port on loopback, the announcement bytes,
// and a listener that turns watcher reports into lines a test can wait for.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/phone_id.h"
#include "engine/discovery/android_phone_listener.h"
#include "engine/discovery/ios_phone_listener.h"
#include "tests/e2e/line_log.h"

namespace usbtest {

using std::chrono::milliseconds;
// Generous: every adb stand-in call starts an interpreter, which is slow on a busy machine.
constexpr milliseconds kWait{60000};

PhoneId Id(uint8_t n);
std::vector<uint8_t> Announcement(const PhoneId& id, uint16_t kind, const char* name,
                                  size_t length = 280);

// A phone port on 127.0.0.1 (or ::1): every connection gets the next greeting (the last one
// repeats) and is closed, or, with keep_open, handed to the test.
class PortDouble {
 public:
  explicit PortDouble(uint16_t port = 0, bool ipv6 = false);  // 0: any free port
  ~PortDouble();
  PortDouble(const PortDouble&) = delete;
  PortDouble& operator=(const PortDouble&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  void SetGreetings(std::vector<std::vector<uint8_t>> greetings, bool keep_open = false);
  int connections() const { return connections_; }
  // The newest kept-open connection, waiting up to `timeout` for one; -1 when none came.
  int WaitConnection(milliseconds timeout);

 private:
  void AcceptLoop();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> greetings_;
  bool keep_open_ = false;
  std::vector<int> kept_;
  std::thread thread_;
};

// Records "adb-found ID KIND NAME PORT", "adb-lost ID", "ios-found ID KIND HANDLE USB|NET",
// "ios-lost HANDLE"; ids as their id text.
class RecordingListener : public AndroidPhoneListener, public IosPhoneListener {
 public:
  void OnAdbPhoneFound(const PhoneId& id, uint16_t kind, const char* name, uint16_t port) override;
  void OnAdbPhoneLost(const PhoneId& id) override;
  void OnIosPhoneFound(const PhoneId& id, uint16_t kind, uint32_t handle, bool over_usb,
                       const char* name) override;
  void OnIosDeviceLost(uint32_t handle) override;

  e2e::LineLog& log() { return log_; }
  // Waits for the exact line after *cursor.
  bool Expect(const std::string& line, size_t* cursor, milliseconds timeout = kWait);
  size_t Count(const std::string& line) const;

 private:
  e2e::LineLog log_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace usbtest
