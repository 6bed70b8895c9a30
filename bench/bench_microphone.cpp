// The engine's microphone path: the CPU per second of phone audio (Opus decode of a 20 ms
// packet and its write to the driver), and the drop rule over 60 s of a sender 0.5 % fast
// against a driver FIFO that drains at exactly 48 kHz (virtual time, so the run is quick).
#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/output/device_table.h"
#include "engine/output/microphone.h"
#include "platform/device_registry.h"
#include "tests/support/test_environment.h"

namespace {

constexpr int kRate = 48000;
constexpr int kPacketSamples = 960;
constexpr uint32_t kFifoSamples = 24000;  // the driver's 48,000-byte FIFO

// The driver's FIFO as the engine sees it: drained at 48 samples per millisecond of the
// virtual clock, each write answered with what it took and the fill level after it.
class FifoDriver {
 public:
  FifoDriver() {
    setenv("ZELVO_DEVICE_DIR", folder_.string().c_str(), 1);
    platform::PublishedDevice::Options options;
    options.name = "bench-mic";
    options.categories = {device_table::kCaptureCategory};
    options.hardware_ids = {"ROOT\\ZelvoA0"};
    device_ = platform::PublishedDevice::Publish(
        options, [this](uint32_t code, const uint8_t* in, size_t in_length, uint8_t* out,
                        size_t capacity, uint32_t* information) {
          *information = 0;
          if (code == Microphone::kQueryCode && capacity >= 4) {
            const uint32_t ours = 1;
            std::memcpy(out, &ours, 4);
            *information = 4;
          } else if (code == Microphone::kWriteCode && capacity >= 8) {
            std::lock_guard<std::mutex> lock(mutex_);
            const double now = now_ms.load();
            fill_ -= std::min<double>(fill_, (now - last_ms_) * kRate / 1000.0);
            last_ms_ = now;
            const uint32_t taken = std::min<uint32_t>(uint32_t(in_length / 2),
                                                      kFifoSamples - uint32_t(fill_));
            fill_ += taken;
            max_fill = std::max(max_fill, fill_);
            writes.fetch_add(1, std::memory_order_release);
            // The level counts the driver's 8-byte frames, one per sample.
            const uint32_t reply[2] = {2 * taken, Microphone::kFifoBytesPerSample * uint32_t(fill_)};
            std::memcpy(out, reply, 8);
            *information = 8;
          }
          (void)in;
          return 0;
        });
  }
  ~FifoDriver() { unsetenv("ZELVO_DEVICE_DIR"); }
  bool ok() const { return device_ != nullptr; }
  double fill() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fill_;
  }

  std::atomic<double> now_ms{0};
  std::atomic<uint64_t> writes{0};  // write requests answered
  // The engine writes on a thread of its own: waits until it has sent `count` writes.
  void WaitForWrites(uint64_t count) {
    while (writes.load(std::memory_order_acquire) < count) std::this_thread::yield();
  }
  double max_fill = 0;

 private:
  test_support::TempFolder folder_{"zelvo-bench-mic"};
  std::unique_ptr<platform::PublishedDevice> device_;
  std::mutex mutex_;
  double fill_ = 0, last_ms_ = 0;
};

// One second of the simulator's tone (1 kHz, peak 8000) as 20 ms Opus packets.
std::vector<std::vector<uint8_t>> TonePackets() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_AUDIO, &error);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int16_t> pcm(kPacketSamples);
  for (int p = 0; p < 50 && encoder; ++p) {
    for (int i = 0; i < kPacketSamples; ++i) {
      pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * (p * kPacketSamples + i) / kRate));
    }
    std::vector<uint8_t> packet(1500);
    const int n = opus_encode(encoder, pcm.data(), kPacketSamples, packet.data(), int(packet.size()));
    packet.resize(size_t(std::max(n, 0)));
    packets.push_back(std::move(packet));
  }
  if (encoder) opus_encoder_destroy(encoder);
  return packets;
}

void BM_MicrophonePacket(benchmark::State& state) {
  test_support::TempFolder config("zelvo-bench-config");
  setenv("XDG_CONFIG_HOME", config.string().c_str(), 1);
  FifoDriver driver;
  const auto packets = TonePackets();
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kRate, 1, &error);
  if (!driver.ok() || !decoder || packets.size() != 50) {
    state.SkipWithError("no driver double or Opus");
    return;
  }
  device_table::DiscoverDevices();
  Microphone mic;
  mic.Open(0);
  if (!mic.present()) {
    state.SkipWithError("microphone did not open");
    return;
  }
  std::vector<int16_t> pcm(5760);
  size_t i = 0;
  uint64_t written = 0;
  for (auto _ : state) {
    // The FIFO drains as fast as it fills, as in a steady stream.
    driver.now_ms = driver.now_ms.load() + 20.0;
    const auto& packet = packets[i++ % packets.size()];
    const int n = opus_decode(decoder, packet.data(), int(packet.size()), pcm.data(), 5760, 0);
    mic.PushPcm(pcm.data(), uint32_t(2 * std::max(n, 0)));
    // The writer's request is part of a packet's cost, though it runs on the writer's thread.
    driver.WaitForWrites(++written);
  }
  // 50 packets make a second of audio: the engine's CPU per second of audio is 50 x the CPU
  // time per iteration.
  state.counters["audio_packets_per_s"] = 50;
  opus_decoder_destroy(decoder);
}
BENCHMARK(BM_MicrophonePacket)->Unit(benchmark::kMicrosecond);

// 60 s of packets from a sender 0.5 % fast: without the drop rule the backlog would grow by
// 300 ms (14,400 samples); with it the backlog must level off.
void BM_DropRuleBacklog60s(benchmark::State& state) {
  test_support::TempFolder config("zelvo-bench-config");
  setenv("XDG_CONFIG_HOME", config.string().c_str(), 1);
  for (auto _ : state) {
    FifoDriver driver;
    device_table::DiscoverDevices();
    Microphone mic;
    mic.Open(0);
    if (!mic.present()) {
      state.SkipWithError("microphone did not open");
      return;
    }
    std::vector<int16_t> pcm(kPacketSamples, 1000);
    double fill_at_30s = 0;
    const int packets = int(60.0 * 50 * 1.005);
    for (int p = 0; p < packets; ++p) {
      driver.now_ms = p * 20.0 / 1.005;
      mic.PushPcm(pcm.data(), 2 * kPacketSamples);
      driver.WaitForWrites(uint64_t(p) + 1);  // a packet at a time, as from a real phone
      if (p == packets / 2) fill_at_30s = driver.fill();
    }
    state.counters["backlog_ms_30s"] = fill_at_30s / 48.0;
    state.counters["backlog_ms_60s"] = driver.fill() / 48.0;
    state.counters["backlog_ms_max"] = driver.max_fill / 48.0;
  }
}
BENCHMARK(BM_DropRuleBacklog60s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
