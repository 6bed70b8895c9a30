#pragma once

#include <cstdint>
#include <memory>

namespace platform {
class DeviceHandle;
}

// The slot's virtual microphone: decoded phone audio goes to it as 16-bit mono PCM at 48 kHz
// through the driver's private control requests. Trims one sample in every few when the
// driver's backlog stays high, so the microphone's latency does not grow.
class Microphone {
 public:
  static constexpr uint32_t kOpenCode = 0x222000;
  static constexpr uint32_t kCloseCode = 0x222004;
  static constexpr uint32_t kQueryCode = 0x222008;
  static constexpr uint32_t kWriteCode = 0x222010;
  static constexpr int kHistoryEntries = 100;
  static constexpr int kStagingSamples = 1920;  // 40 ms
  // The driver keeps each sample as a stereo frame of two 32-bit values.
  static constexpr uint32_t kFifoBytesPerSample = 8;

  Microphone();
  ~Microphone();  // Close.
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // Opens the slot's microphone from the device table; absent (no diagnostic) when the slot has
  // none, absent with diagnostic 256 / 263 when the driver does not answer its status as ours.
  // Resets the backlog history.
  void Open(uint32_t slot);
  // Writes one decoded packet (byte_count / 2 samples); nothing when absent. Message thread only.
  void PushPcm(const int16_t* samples, uint32_t byte_count);
  void Close();
  bool present() const { return device_ != nullptr; }
  // Opens the slot's microphone again when a write failed since it was opened (the device
  // host went away, or the device refused); a reopen that finds nothing is tried again on the
  // next call. Called at stream start, on the message thread.
  void ReopenIfLost();

  // The spacing of dropped samples for the current history: 0 keeps every sample.
  uint32_t DropStep() const;

 private:
  void Write(const int16_t* samples, uint32_t count);

  std::unique_ptr<platform::DeviceHandle> device_;
  uint32_t slot_ = 0;
  bool lost_ = false;
  int32_t history_[kHistoryEntries] = {};
  uint32_t history_count_ = 0;
  int16_t staging_[kStagingSamples] = {};
};
