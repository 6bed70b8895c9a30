#include "engine/output/microphone.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/base/diagnostic_log.h"
#include "engine/output/device_table.h"
#include "platform/device_registry.h"
#include "platform/thread_name.h"

namespace {
constexpr uint32_t kOpenProtocol = 1;
constexpr uint32_t kPacketSamples = 960;  // the phone's 20 ms packets
constexpr int64_t kBacklogUnit = 400;
// Backlog the driver may hold without anything being trimmed: 20 ms of frames. A reader that
// drains the FIFO a period (10 ms) at a time, and a phone whose packets arrive a few
// milliseconds early or late, keep about that much waiting at a steady level. Trimming it away
// dropped a sample or more from every packet of a stream that keeps pace, until the backlog
// was too short for the next late packet and the reader heard a hole.
constexpr int64_t kBacklogAllowance = 7680;
}  // namespace

Microphone::Microphone()
    : packet_(new int16_t[kPacketSamplesMax]),
      queue_(new int16_t[size_t{kQueuePackets} * kPacketSamplesMax]) {}

Microphone::~Microphone() { Close(); }

void Microphone::Open(uint32_t slot) {
  Close();
  slot_ = slot;
  std::fill(std::begin(history_), std::end(history_), 0);
  history_count_ = 0;
  dropped_packets_ = 0;
  const bool refused = OpenDevice(/*record=*/true) == OpenResult::kRefused;
  if (slot > 3) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    retry_now_ = false;
    queue_first_ = queue_packets_ = 0;
    queue_samples_ = 0;
  }
  writer_ = std::thread(&Microphone::WriterLoop, this, refused);
}

Microphone::OpenResult Microphone::OpenDevice(bool record) {
  CloseDevice();
  const std::string path = device_table::MicrophonePath(slot_);
  if (path.empty()) return OpenResult::kNone;
  device_ = platform::DeviceHandle::Open(path);
  if (!device_) return OpenResult::kNone;
  device_->set_reply_timeout_ms(kReplyTimeoutMs);

  const uint32_t open_input[2] = {kOpenProtocol, slot_};
  device_->DeviceIoControl(kOpenCode, open_input, sizeof(open_input), nullptr, 0);
  const uint32_t query_input = 0;
  uint32_t value = 0;
  const platform::IoControlResult result =
      device_->DeviceIoControl(kQueryCode, &query_input, sizeof(query_input), &value, sizeof(value));
  // A reply without its value cannot say the device is ours.
  if (!result.ok || result.information < sizeof(value)) {
    if (record) RecordDiagnostic("s", 256);
    device_.reset();
    return OpenResult::kRefused;
  }
  if (value != 1) {
    if (record) RecordDiagnostic("s", 263);
    device_.reset();
    return OpenResult::kRefused;
  }
  present_.store(true, std::memory_order_release);
  return OpenResult::kOpened;
}

void Microphone::CloseDevice() {
  present_.store(false, std::memory_order_release);
  if (!device_) return;
  device_->DeviceIoControl(kCloseCode, nullptr, 0, nullptr, 0);
  device_.reset();
}

uint32_t Microphone::DropStep() const {
  int64_t low = 1000000, high = 0;
  for (int32_t entry : history_) {
    low = std::min<int64_t>(low, entry);
    high = std::max<int64_t>(high, entry);
  }
  // Only what stays above the allowance in every entry, beyond the entries' spread, is excess.
  low -= kBacklogAllowance;
  high -= kBacklogAllowance;
  if (low <= 0 || low <= high - low) return 0;
  const int64_t k = ((low - (high - low)) / 2) / kBacklogUnit;
  return k > 0 ? static_cast<uint32_t>(kPacketSamples / k) : 0;
}

void Microphone::PushPcm(const int16_t* samples, uint32_t byte_count) {
  if (!present()) return;
  uint32_t left = byte_count / 2;
  while (left > 0) {
    const uint32_t count = std::min(left, kPacketSamplesMax);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
      // A writer that fell behind loses the oldest audio: what is queued stays recent.
      while (queue_packets_ == kQueuePackets ||
             (queue_packets_ > 0 && queue_samples_ + count > kQueueSamples)) {
        queue_samples_ -= queue_counts_[queue_first_];
        queue_first_ = (queue_first_ + 1) % kQueuePackets;
        --queue_packets_;
        dropped_packets_.fetch_add(1, std::memory_order_relaxed);
      }
      const int index = (queue_first_ + queue_packets_) % kQueuePackets;
      std::memcpy(&queue_[size_t(index) * kPacketSamplesMax], samples, 2 * size_t{count});
      queue_counts_[index] = count;
      ++queue_packets_;
      queue_samples_ += count;
    }
    wake_.notify_one();
    samples += count;
    left -= count;
  }
}

void Microphone::ReopenIfLost() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retry_now_ = true;
  }
  wake_.notify_one();
}

void Microphone::WriterLoop(bool reported) {
  // reported: a failed status was recorded since the last good open.
  platform::NameCurrentThread("zelvo-microphone");
  int retry_ms = kRetryMs;
  auto next_try = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    if (!device_) {
      // Audio queued before the device was lost is stale by the time it comes back.
      queue_first_ = queue_packets_ = 0;
      queue_samples_ = 0;
      if (!retry_now_ && std::chrono::steady_clock::now() < next_try) {
        wake_.wait_until(lock, next_try, [&] { return !running_ || retry_now_; });
        continue;
      }
      retry_now_ = false;
      lock.unlock();
      // A host started since the last look publishes its path only now.
      device_table::DiscoverDevices();
      const OpenResult result = OpenDevice(!reported);
      reported = result == OpenResult::kRefused || (reported && result == OpenResult::kNone);
      // A host that takes connections but does not answer (stopped, or not ours) is not
      // flooded with them.
      retry_ms = result == OpenResult::kRefused ? std::min(2 * retry_ms, kRetryMaxMs) : kRetryMs;
      next_try = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
      lock.lock();
      continue;
    }
    wake_.wait(lock, [&] { return !running_ || queue_packets_ > 0; });
    if (!running_) break;
    retry_now_ = false;  // the device is there
    const uint32_t count = queue_counts_[queue_first_];
    std::memcpy(packet_.get(), &queue_[size_t(queue_first_) * kPacketSamplesMax], 2 * size_t{count});
    queue_first_ = (queue_first_ + 1) % kQueuePackets;
    --queue_packets_;
    queue_samples_ -= count;
    lock.unlock();
    WritePacket(packet_.get(), count);
    lock.lock();
  }
}

void Microphone::WritePacket(const int16_t* samples, uint32_t count) {
  const uint32_t step = DropStep();
  uint32_t kept = 0;
  for (uint32_t j = 0; j < count && device_; ++j) {
    if (step != 0 && j != 0 && j % step == 0) continue;
    staging_[kept++] = samples[j];
    // A packet longer than the staging buffer goes out in several writes rather than being cut.
    if (kept == kStagingSamples) {
      Write(staging_, kept);
      kept = 0;
    }
  }
  if (kept > 0 && device_) Write(staging_, kept);
}

bool Microphone::Write(const int16_t* samples, uint32_t count) {
  uint32_t reply[2] = {};
  const uint32_t bytes = 2 * count;
  platform::IoControlResult result =
      device_->DeviceIoControl(kWriteCode, samples, bytes, reply, sizeof(reply));
  if (!result.ok || result.information < sizeof(reply)) {
    // A host that went away and is back already gets the samples on a new connection; else
    // they are lost (history kept) and the writer keeps looking for the device.
    if (OpenDevice(false) != OpenResult::kOpened) return false;
    result = device_->DeviceIoControl(kWriteCode, samples, bytes, reply, sizeof(reply));
    if (!result.ok || result.information < sizeof(reply)) {
      CloseDevice();
      return false;
    }
  }
  // The fill level counts 8-byte frames, one per sample written: what was waiting ahead of
  // this write is the level less 8 bytes a sample. (Less 2 bytes a sample would count three
  // quarters of the packet itself as backlog, and the rule would trim a stream that keeps
  // pace, leaving the driver short every packet.)
  const int64_t backlog = static_cast<int64_t>(reply[1]) - int64_t{kFifoBytesPerSample} * count;
  history_[history_count_ % kHistoryEntries] =
      static_cast<int32_t>(std::clamp<int64_t>(backlog, 0, INT32_MAX));
  ++history_count_;
  return true;
}

void Microphone::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  CloseDevice();
}
