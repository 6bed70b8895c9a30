// Records a node of the sound server to a 16-bit mono 48 kHz WAV file, as pw-record does, and
// counts the cycles it came too late for: when this process is not scheduled in time the server
// moves on without it and a buffer never reaches the file, a hole that says nothing of the node.
//   tone_recorder --target NODE --seconds S --out FILE.wav
// Prints "recorder-late-cycles=N" when done.
#include <pipewire/pipewire.h>

#include "tools/pipewire_microphone/mono_format.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;

struct Recorder {
  pw_stream* stream = nullptr;
  std::vector<int16_t> samples;  // sized once for the whole recording
  size_t used = 0;
  uint64_t last_ticks = 0;
  uint64_t late_cycles = 0;
};

void OnProcess(void* data) {
  auto& r = *static_cast<Recorder*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(r.stream);
  if (b == nullptr) return;
  const spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr && d.chunk != nullptr) {
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const uint32_t bytes = std::min(d.chunk->size, d.maxsize - offset);
    const size_t count = std::min<size_t>(bytes / sizeof(int16_t), r.samples.size() - r.used);
    std::memcpy(r.samples.data() + r.used, static_cast<const uint8_t*>(d.data) + offset,
                count * sizeof(int16_t));
    r.used += count;
    // The server's clock moving on by more than one and a half of our buffers means a cycle
    // passed without us.
    pw_time time{};
    const uint32_t got = bytes / sizeof(int16_t);
    if (got != 0 && pw_stream_get_time_n(r.stream, &time, sizeof time) == 0 &&
        time.rate.num != 0 && time.rate.denom != 0) {
      const uint64_t cycle_ticks = uint64_t{got} * time.rate.denom / (uint64_t{kRate} * time.rate.num);
      if (r.last_ticks != 0 && time.ticks > r.last_ticks + cycle_ticks + cycle_ticks / 2) {
        ++r.late_cycles;
      }
      r.last_ticks = time.ticks;
    }
  }
  pw_stream_queue_buffer(r.stream, b);
}

void PutLe(std::FILE* f, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xff), f);
}

bool WriteWav(const std::string& path, const int16_t* samples, size_t count) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const uint32_t data_bytes = static_cast<uint32_t>(count * sizeof(int16_t));
  std::fputs("RIFF", f);
  PutLe(f, 36 + data_bytes, 4);
  std::fputs("WAVEfmt ", f);
  PutLe(f, 16, 4);
  PutLe(f, 1, 2);  // PCM
  PutLe(f, 1, 2);  // mono
  PutLe(f, kRate, 4);
  PutLe(f, kRate * sizeof(int16_t), 4);
  PutLe(f, sizeof(int16_t), 2);
  PutLe(f, 16, 2);
  std::fputs("data", f);
  PutLe(f, data_bytes, 4);
  for (size_t i = 0; i < count; ++i) PutLe(f, static_cast<uint16_t>(samples[i]), 2);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, out;
  double seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--target") == 0) target = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
  }
  if (target.empty() || out.empty() || seconds <= 0) {
    std::fprintf(stderr, "usage: %s --target NODE --seconds S --out FILE.wav\n", argv[0]);
    return 2;
  }
  pw_init(&argc, &argv);
  Recorder r;
  r.samples.resize(static_cast<size_t>((seconds + 1) * kRate));
  pw_thread_loop* loop = pw_thread_loop_new("tone-recorder", nullptr);
  if (loop == nullptr || pw_thread_loop_start(loop) != 0) {
    std::fprintf(stderr, "tone_recorder: cannot start the sound server loop\n");
    return 1;
  }
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.process = OnProcess;
  pw_thread_loop_lock(loop);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_MEDIA_ROLE, "Music",
                                           PW_KEY_TARGET_OBJECT, target.c_str(), nullptr);
  r.stream = pw_stream_new_simple(pw_thread_loop_get_loop(loop), "tone-recorder", props, &events, &r);
  int rc = -1;
  if (r.stream != nullptr) {
    uint8_t pod[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof(pod));
    const spa_pod* params[1] = {MonoS16Format(&builder, kRate)};
    rc = pw_stream_connect(r.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                           static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                        PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS),
                           params, 1);
  }
  pw_thread_loop_unlock(loop);
  if (rc != 0) {
    std::fprintf(stderr, "tone_recorder: cannot connect a capture stream\n");
    return 1;
  }
  // The recording's length, not a check of any duration.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  pw_thread_loop_lock(loop);
  pw_stream_destroy(r.stream);
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_thread_loop_destroy(loop);
  pw_deinit();
  std::printf("recorder-late-cycles=%llu\n", static_cast<unsigned long long>(r.late_cycles));
  if (!WriteWav(out, r.samples.data(), r.used)) {
    std::fprintf(stderr, "tone_recorder: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
