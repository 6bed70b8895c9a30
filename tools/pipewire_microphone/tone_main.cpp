// Publishes "Zelvo Microphone" and feeds it a sine tone in 10 ms steps, as the microphone host's
// capture loop would: for trying the sound server side alone.
//   pipewire_microphone_tone [--hz F] [--seconds T]
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tools/pipewire_microphone/pipewire_microphone.h"

namespace {
// A signal handler may do little more than set a flag of this type; the loop looks at it once per
// period.
volatile std::sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  // Zero seconds means playing until a signal comes.
  double hz = 1000, seconds = 0;
  // Arguments are read in pairs, so a last option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--hz") == 0) hz = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  PipeWireMicrophone mic({});
  int16_t period[480];
  // Runs on across periods so that the sine has no jump in phase where two of them meet.
  uint64_t position = 0;
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (!stop) {
    // At 1000 Hz one wave takes 48 samples, so a period holds ten whole waves.
    for (int i = 0; i < 480; ++i, ++position)
      period[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * position / 48000.0));
    mic.Write(period, 480);
    // The deadline moves on from the previous deadline and not from the current time, so late
    // wake-ups do not add up and the average rate stays at 48000 samples a second.
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    if (seconds > 0 && std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds)) break;
  }
  std::printf("played=%llu silence=%llu dropped=%llu trims=%llu underruns=%llu late-cycles=%llu\n",
              static_cast<unsigned long long>(mic.samples_played()),
              static_cast<unsigned long long>(mic.silence_samples()),
              static_cast<unsigned long long>(mic.samples_dropped()),
              static_cast<unsigned long long>(mic.trims()),
              static_cast<unsigned long long>(mic.underruns()),
              static_cast<unsigned long long>(mic.late_cycles()));
  return 0;
}
