#include "engine/output/microphone.h"

#include <algorithm>

#include "engine/base/diagnostic_log.h"
#include "engine/output/device_table.h"
#include "platform/device_registry.h"

namespace {
constexpr uint32_t kOpenProtocol = 1;
constexpr uint32_t kPacketSamples = 960;  // the phone's 20 ms packets
constexpr int64_t kBacklogUnit = 400;
}  // namespace

Microphone::Microphone() = default;
Microphone::~Microphone() { Close(); }

void Microphone::Open(uint32_t slot) {
  Close();
  slot_ = slot;
  lost_ = false;
  std::fill(std::begin(history_), std::end(history_), 0);
  history_count_ = 0;
  const std::string path = device_table::MicrophonePath(slot);
  if (path.empty()) return;
  device_ = platform::DeviceHandle::Open(path);
  if (!device_) return;

  const uint32_t open_input[2] = {kOpenProtocol, slot};
  device_->DeviceIoControl(kOpenCode, open_input, sizeof(open_input), nullptr, 0);
  const uint32_t query_input = 0;
  uint32_t value = 0;
  const platform::IoControlResult result =
      device_->DeviceIoControl(kQueryCode, &query_input, sizeof(query_input), &value, sizeof(value));
  // A reply without its value cannot say the device is ours.
  if (!result.ok || result.information < sizeof(value)) {
    RecordDiagnostic("s", 256);
    device_.reset();
  } else if (value != 1) {
    RecordDiagnostic("s", 263);
    device_.reset();
  }
}

uint32_t Microphone::DropStep() const {
  int64_t low = 1000000, high = 0;
  for (int32_t entry : history_) {
    low = std::min<int64_t>(low, entry);
    high = std::max<int64_t>(high, entry);
  }
  if (low <= high - low) return 0;
  const int64_t k = ((low - (high - low)) / 2) / kBacklogUnit;
  return k > 0 ? static_cast<uint32_t>(kPacketSamples / k) : 0;
}

void Microphone::PushPcm(const int16_t* samples, uint32_t byte_count) {
  if (!device_) return;
  const uint32_t step = DropStep();
  const uint32_t count = byte_count / 2;
  uint32_t kept = 0;
  for (uint32_t j = 0; j < count; ++j) {
    if (step != 0 && j != 0 && j % step == 0) continue;
    staging_[kept++] = samples[j];
    // A packet longer than the staging buffer goes out in several writes rather than being cut.
    if (kept == kStagingSamples) {
      Write(staging_, kept);
      kept = 0;
    }
  }
  if (kept > 0) Write(staging_, kept);
}

void Microphone::Write(const int16_t* samples, uint32_t count) {
  uint32_t reply[2] = {};
  const uint32_t bytes = 2 * count;
  const platform::IoControlResult result =
      device_->DeviceIoControl(kWriteCode, samples, bytes, reply, sizeof(reply));
  if (!result.ok || result.information < sizeof(reply)) {
    lost_ = true;  // samples lost, history kept; the next stream start reopens
    return;
  }
  // The fill level counts 8-byte frames, one per sample written: what was waiting ahead of
  // this write is the level less 8 bytes a sample. (Less 2 bytes a sample would count three
  // quarters of the packet itself as backlog, and the rule would trim a stream that keeps
  // pace, leaving the driver short every packet.)
  const int64_t backlog = static_cast<int64_t>(reply[1]) - int64_t{kFifoBytesPerSample} * count;
  history_[history_count_ % kHistoryEntries] =
      static_cast<int32_t>(std::clamp<int64_t>(backlog, 0, INT32_MAX));
  ++history_count_;
}

void Microphone::ReopenIfLost() {
  if (!lost_) return;
  Open(slot_);
  lost_ = device_ == nullptr;
}

void Microphone::Close() {
  if (!device_) return;
  device_->DeviceIoControl(kCloseCode, nullptr, 0, nullptr, 0);
  device_.reset();
}
