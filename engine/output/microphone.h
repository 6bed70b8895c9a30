#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
class DeviceHandle;
}

// The slot's virtual microphone: decoded phone audio goes to it as 16-bit mono PCM at 48 kHz
// through the driver's private control requests. Trims one sample in every few when the
// driver's backlog stays above 20 ms, so the microphone's latency does not grow (a phone whose
// clock runs fast); a stream that keeps pace is never trimmed.
//
// The device requests run on a writer thread of the microphone's own: the message thread only
// queues each packet, so a stalled device host costs audio, never video or ping replies. The
// writer takes the device again by itself when its host comes back, or appears after the open.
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
  // A device that answers no request for this long is taken for gone and opened again.
  static constexpr int kReplyTimeoutMs = 1000;
  // How often an absent or lost device is looked for; a device that is there but does not
  // answer as ours is tried less and less often, up to every kRetryMaxMs.
  static constexpr int kRetryMs = 250;
  static constexpr int kRetryMaxMs = 2000;
  // Packets waiting for the writer: at most kQueuePackets of them and kQueueSamples (200 ms)
  // in all; the oldest go first. A packet longer than kPacketSamplesMax (120 ms, Opus's
  // longest frame) is queued in pieces.
  static constexpr int kQueuePackets = 16;
  static constexpr uint32_t kQueueSamples = 9600;
  static constexpr uint32_t kPacketSamplesMax = 5760;

  Microphone();
  ~Microphone();  // Close.
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // Opens the slot's microphone from the device table; absent (no diagnostic) when the slot has
  // none, absent with diagnostic 256 / 263 when the driver does not answer its status as ours.
  // Resets the backlog history and starts the writer (slots 0-3), which keeps looking for an
  // absent device. Host's thread.
  void Open(uint32_t slot);
  // Queues one decoded packet (byte_count / 2 samples) for the writer; nothing when absent.
  // Never waits for the device. Message thread.
  void PushPcm(const int16_t* samples, uint32_t byte_count);
  // Stops the writer and releases the device. Host's thread.
  void Close();
  // Any thread.
  bool present() const { return present_.load(std::memory_order_acquire); }
  // Has the writer look for a lost or absent device now rather than at its next retry.
  // Any thread; never waits.
  void ReopenIfLost();
  // Packets left out because the writer fell behind (the device stalled). Any thread.
  uint64_t dropped_packets() const { return dropped_packets_.load(std::memory_order_relaxed); }

  // The spacing of dropped samples for the current history: 0 keeps every sample. Writer only.
  uint32_t DropStep() const;

 private:
  enum class OpenResult { kOpened, kNone, kRefused };
  // Opens the device at the slot's path; records diagnostics when `record` is set. kNone: no
  // path or nothing listening there; kRefused: it did not answer its status as ours.
  OpenResult OpenDevice(bool record);
  void CloseDevice();
  void WriterLoop(bool reported);
  void WritePacket(const int16_t* samples, uint32_t count);
  bool Write(const int16_t* samples, uint32_t count);

  // Writer thread (and Open/Close while it does not run).
  std::unique_ptr<platform::DeviceHandle> device_;
  uint32_t slot_ = 0;
  int32_t history_[kHistoryEntries] = {};
  uint32_t history_count_ = 0;
  int16_t staging_[kStagingSamples] = {};
  std::unique_ptr<int16_t[]> packet_;  // the packet being written

  std::atomic<bool> present_{false};
  std::atomic<uint64_t> dropped_packets_{0};

  // The queue between the message thread and the writer, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<int16_t[]> queue_;  // kQueuePackets slots of kPacketSamplesMax
  uint32_t queue_counts_[kQueuePackets] = {};
  int queue_first_ = 0;
  int queue_packets_ = 0;
  uint32_t queue_samples_ = 0;
  bool running_ = false;
  bool retry_now_ = false;
  std::thread writer_;
};
