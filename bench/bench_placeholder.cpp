// One placeholder picture at 1920 x 1080 in every output format: drawing (black rectangle,
// picture frame, text), conversion and the copy into a virtual camera channel, without the
// 0.1 s pacing. The placeholder period is 100 ms; this must stay well below it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/output/camera_output.h"
#include "engine/output/channel_layout.h"
#include "engine/output/placeholder_frame.h"
#include "platform/shared_objects.h"
#include "tests/support/test_environment.h"

namespace {

constexpr uint32_t kSlot = 3;

void BM_PlaceholderPicture1080p(benchmark::State& state) {
  const auto format = static_cast<uint32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  test_support::UsePrivateObjectNamespace("bench-placeholder");
  auto memory = platform::SharedMemory::Create(channel::kChannelNames[kSlot], channel::kChannelBytes);
  if (!memory) {
    state.SkipWithError("no channel");
    return;
  }
  uint8_t* view = memory->data();
  auto put = [view](size_t offset, uint32_t v) { std::memcpy(view + offset, &v, 4); };
  const float rate = 30.0f;
  uint32_t rate_bits;
  std::memcpy(&rate_bits, &rate, 4);
  put(channel::kRequestedWidthOffset, 1920);
  put(channel::kRequestedHeightOffset, static_cast<uint32_t>(height));
  put(channel::kRequestedRateOffset, rate_bits);
  put(channel::kRequestedFormatOffset, format);
  put(channel::kVersionOffset, channel::kChannelVersion);
  {
    CameraOutput output(kSlot, nullptr);
    if (output.Open() != CameraOutput::kOk || output.format() != format) {
      state.SkipWithError("output did not open at the format");
      return;
    }
    for (auto _ : state) DrawPlaceholderPicture(output);
  }
  memory.reset();
  platform::RemoveSharedObject(channel::kChannelNames[kSlot]);
  platform::RemoveSharedObject(channel::kFrameEventNames[kSlot]);
  platform::RemoveSharedObject(channel::kFormatLockNames[kSlot]);
}

BENCHMARK(BM_PlaceholderPicture1080p)
    ->ArgNames({"format", "height"})
    ->Args({0, 1080})
    ->Args({0, -1080})
    ->Args({1, 1080})
    ->Args({2, 1080})
    ->Args({3, 1080})
    ->Args({3, -1080})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
