#pragma once
// What both dispatcher fuzzers share: a session without camera parts whose callbacks touch
// every byte they are given, and the phone the messages come from.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/core/phone_registry.h"
#include "engine/core/phone_session.h"
#include "engine/transport/transport.h"

namespace fuzz_support {

class TouchingTransport : public Transport {
 public:
  explicit TouchingTransport(const PhoneId& id) { phone_id_ = id; }
  bool Send(const uint8_t* bytes, size_t length) override {
    // Touch every byte so that a reply built past its buffer shows up.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return true;
  }
  void Close() override {}
};

// A session without camera parts; it notes when a connection has ended.
class FuzzSession : public PhoneSession {
 public:
  FuzzSession() : PhoneSession(1) {}

  void ReportStatus(const PhoneId&, int32_t) override {}
  void StreamStopped() override {}
  uint64_t LookupPasscodeHash(const PhoneId&) override { return 0x0123456789ABCDEFULL; }
  void OnNameList(const char* text, uint32_t) override { (void)std::strlen(text); }
  void OnVideoData(const uint8_t* payload, uint32_t length, FrameTag) override {
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
  }
  void PushPcm(const int16_t* samples, uint32_t byte_count) override {
    volatile int16_t sum = 0;
    for (uint32_t i = 0; i < byte_count / 2; ++i) sum = static_cast<int16_t>(sum + samples[i]);
  }
  void OnFailed(Transport*) override { Ended(); }
  void OnClosed(Transport*) override { Ended(); }

  void ResetEnded() {
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = false;
  }
  bool WaitEnded() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return ended_; });
  }

 private:
  void Ended() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
};

inline PhoneId FuzzPhoneId() {
  PhoneId id;
  id.bytes[0] = 0x42;
  id.bytes[15] = 0x42;
  return id;
}

// The phone the messages come from must be known, so that state changes reach a record.
inline void EnsurePhoneRecord() {
  PhoneRegistry& registry = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(registry.lock());
  PhoneRecord* r = registry.FindLocked(FuzzPhoneId());
  if (r == nullptr) r = registry.AppendLocked(FuzzPhoneId());
  r->ipv4_route.sin_family = AF_INET;
}

// Diagnostics land in the settings store; keep them out of the user's own.
inline void UsePrivateSettings() {
  if (std::getenv("XDG_CONFIG_HOME") == nullptr) {
    static char folder[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (::mkdtemp(folder) != nullptr) ::setenv("XDG_CONFIG_HOME", folder, 1);
  }
}

}  // namespace fuzz_support
