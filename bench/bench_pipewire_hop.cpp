// The PipeWire camera's hop: from a 1080p YUY2 picture standing ready in the channel (ready
// flag set, frame event signalled, as the engine's present step leaves it) to the PipeWire
// buffer holding it being queued, with gst-launch-1.0 pipewiresrc as the consumer. Reports the
// latency, the CPU time of the hop per picture next to one plain copy of the picture, and the
// allocations the whole process made per picture in steady state.
//
//   scripts/pipewire-session.sh build/bench/bench_pipewire_hop [pictures, default 300]
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/output/channel_layout.h"
#include "platform/clock.h"
#include "platform/shared_objects.h"
#include "tests/support/test_environment.h"
#include "tools/pipewire_camera/pipewire_camera.h"

// Stamps each picture with its own number, so the moment it is made ready can be matched with the
// moment its buffer is queued. main plays the present step: it hands the channel to
// PipeWireCamera, starts a consumer, waits for the stream and format, then writes pictures one at
// a time. Recorder notes the queue times on the loop thread and moves count_, which paces the
// writer. Allocation and CPU counters are read after a warm-up and again at the end, and the
// differences are divided by the pictures measured.
extern char** environ;

// Every allocation of the process goes through here (glibc's own allocator underneath).
// Sanitizers bring their own allocator; then allocations are not counted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELVO_COUNT_ALLOCATIONS 0
#else
#define ZELVO_COUNT_ALLOCATIONS 1
#endif
// Constant-initialised, so the wrappers can count even before main. Relaxed increments are enough
// because only the total matters and no other data is published through it.
static std::atomic<uint64_t> g_allocations{0};
#if ZELVO_COUNT_ALLOCATIONS
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// free needs no wrapper, since the blocks come from glibc's own allocator. operator new is counted
// too, as libstdc++ takes its memory from malloc.
extern "C" void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
#endif

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kBytes = size_t(kWidth) * kHeight * 2;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// Covers the camera's and PipeWire's threads as well as main. The spawned consumer is a separate
// process and is not included.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

class Recorder : public PipeWireCameraObserver {
 public:
  // Pictures are numbered from 1, so slot 0 stays unused and 300 pictures need 301 entries. An
  // entry still at 0.0 means the picture was not queued.
  explicit Recorder(size_t pictures) : queued_(pictures + 1, 0.0) {}
  void OnStreaming(uint32_t, bool on) override { streaming_ = on; }
  void OnFormat(uint32_t, const ChannelRequest& r) override {
    format_ok_ = r.picture.width == kWidth && r.picture.height == kHeight && r.picture.format == 1;
  }
  void OnConnected(bool c) override { connected_ = c; }
  // time carries the picture number main wrote, so 31.0 becomes index 31; whole numbers up to 2^24
  // are exact in a float. The clock is read first to keep the bookkeeping out of the latency.
  void OnQueued(uint32_t, float time, size_t) override {
    const double now = MonotonicSeconds();
    const size_t i = static_cast<size_t>(time);
    if (i < queued_.size()) queued_[i] = now;
    count_.fetch_add(1);
  }
  std::atomic<bool> streaming_{false}, format_ok_{false}, connected_{false};
  std::atomic<size_t> count_{0};
  std::vector<double> queued_;  // written on the loop thread before count_ moves
};

// The channel holds the time as a 32-bit word, so the bits are copied unchanged: 1.0f becomes
// 0x3F800000.
uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t pictures = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  if (std::getenv("ZELVO_PW_RESTART") == nullptr) {
    std::fprintf(stderr, "run under scripts/pipewire-session.sh (needs a private PipeWire)\n");
    return 77;
  }
  test_support::UsePrivateObjectNamespace("bench_pw");
  std::string error;
  auto channel = SourceChannel::Open(0, SourceChannel::Settings{}, &error);
  if (!channel) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Taken before the channel moves into the camera. Moving the unique_ptr leaves the SourceChannel
  // in place, but the pointer is good only while the camera keeps it, so it is used only inside
  // the camera's scope.
  uint8_t* view = channel->view();
  auto frame_event = platform::NamedEvent::Create(channel::kFrameEventNames[0]);
  std::vector<std::unique_ptr<SourceChannel>> channels;
  channels.push_back(std::move(channel));

  pw_init(&argc, &argv);
  Recorder recorder(pictures);
  int status = 0;
  {
    PipeWireCamera camera(&recorder);
    if (!camera.Start(std::move(channels), &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    // One 20 s limit covers both the connection and the consumer's start.
    const double deadline = MonotonicSeconds() + 20;
    while (!recorder.connected_ && MonotonicSeconds() < deadline) {
      camera.Poll();
      platform::SleepMilliseconds(20);
    }

    // The consumer: a real desktop client asking for 1080p YUY2.
    const std::string caps = "video/x-raw,format=YUY2,width=1920,height=1080";
    std::vector<std::string> args = {"gst-launch-1.0", "-q", "pipewiresrc",
                                     "target-object=Zelvo Camera", "!", caps, "!", "fakesink"};
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    pid_t consumer = -1;
    if (posix_spawnp(&consumer, "gst-launch-1.0", nullptr, nullptr, argp.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start gst-launch-1.0\n");
      return 1;
    }
    // Streaming alone is not enough: the copies below write kBytes per picture, so the agreed size
    // and format must match too.
    while (!(recorder.streaming_ && recorder.format_ok_) && MonotonicSeconds() < deadline) {
      camera.Poll();
      platform::SleepMilliseconds(20);
    }
    if (!recorder.streaming_ || !recorder.format_ok_) {
      std::fprintf(stderr, "the consumer did not stream 1920x1080 YUY2 within 20 s\n");
      status = 1;
    } else {
      // A picture the way the present step leaves one, written at 30 fps into the free buffer.
      std::vector<uint8_t> picture(kBytes);
      for (size_t i = 0; i < kBytes; ++i) picture[i] = static_cast<uint8_t>(i * 7);
      std::vector<double> ready(pictures + 1, 0.0);
      // By default min(30, 300 / 4) = 30 pictures are left out, so 31 to 300 are measured, 270 in
      // all. A run of 20 leaves out 5.
      const size_t warmup = std::min<size_t>(30, pictures / 4);
      double cpu0 = 0, writer_cpu0 = 0;
      uint64_t alloc0 = 0;
      size_t measured_from = 0;
      for (size_t i = 1; i <= pictures; ++i) {
        if (i == warmup + 1) {
          measured_from = i;
          cpu0 = ProcessCpuSeconds();
          writer_cpu0 = ThreadCpuSeconds();
          alloc0 = g_allocations.load();
        }
        // Wait for the hop to take the previous picture (a real engine would overwrite it).
        const double wait_until = MonotonicSeconds() + 1.0;
        while (recorder.count_ < i - 1 && MonotonicSeconds() < wait_until)
          platform::SleepMilliseconds(1);
        // Odd pictures go to buffer 1 and even ones to buffer 0, so two successive pictures never
        // share a buffer.
        uint8_t* b = view + ((i % 2) ? channel::kFrameBuffer1Offset : channel::kFrameBuffer0Offset);
        std::memcpy(b, picture.data(), kBytes);
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(b + channel::kSizeOffset))
            .store(static_cast<uint32_t>(kBytes));
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(b + channel::kTimeOffset))
            .store(FloatBits(static_cast<float>(i)));
        // Read just before the flag goes up, so the latency includes the store, the event and the
        // reader's wake-up.
        ready[i] = MonotonicSeconds();
        // Must follow the pixels, size and time: the release store makes them visible to a reader
        // that acquires the flag. The event comes last so that a woken reader finds the flag set.
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(b + channel::kReadyOffset))
            .store(1, std::memory_order_release);
        frame_event->Set();
        platform::SleepMilliseconds(33);
      }
      // Without this wait the last pictures' hops would be missing from the CPU and allocation
      // figures.
      const double wait_until = MonotonicSeconds() + 2.0;
      while (recorder.count_ < pictures && MonotonicSeconds() < wait_until)
        platform::SleepMilliseconds(5);
      // The writer's own CPU (copies, sleeps) is not the hop's.
      const double hop_cpu = (ProcessCpuSeconds() - cpu0) - (ThreadCpuSeconds() - writer_cpu0);
      const uint64_t allocations = g_allocations.load() - alloc0;

      std::vector<double> latency;
      // Pictures that were not queued are left out of the latency, but measured still includes
      // them, so the per-picture figures divide by pictures sent.
      for (size_t i = measured_from; i <= pictures; ++i)
        if (recorder.queued_[i] > 0) latency.push_back((recorder.queued_[i] - ready[i]) * 1e3);
      std::sort(latency.begin(), latency.end());
      const size_t n = latency.size();
      const size_t measured = pictures - measured_from + 1;

      // One plain copy of the picture, for scale.
      std::vector<uint8_t> target(kBytes);
      const double c0 = MonotonicSeconds();
      // 50 rounds over both buffers make 100 copies, hence the division by 100 below.
      for (int k = 0; k < 50; ++k) {
        std::memcpy(target.data(), view + channel::kFrameBuffer0Offset, kBytes);
        std::memcpy(target.data(), view + channel::kFrameBuffer1Offset, kBytes);
      }
      const double copy_ms = (MonotonicSeconds() - c0) * 1e3 / 100;

      std::printf("PipeWire camera hop, 1920x1080 YUY2 (%zu bytes), %zu pictures at 30 fps\n",
                  kBytes, measured);
      if (n == 0) {
        std::printf("no picture reached PipeWire\n");
        status = 1;
      } else {
        // With 270 samples the sorted index is 135 for the median and 256 for p95.
        double sum = 0;
        for (double l : latency) sum += l;
        std::printf("queued:            %zu of %zu\n", n, measured);
        std::printf("latency ms:        median %.3f  p95 %.3f  max %.3f  mean %.3f\n",
                    latency[n / 2], latency[std::min(n - 1, n * 95 / 100)], latency[n - 1],
                    sum / n);
        std::printf("hop CPU ms/picture: %.3f (pump + PipeWire loop threads)\n",
                    hop_cpu * 1e3 / measured);
        std::printf("one memcpy ms:     %.3f\n", copy_ms);
        if (ZELVO_COUNT_ALLOCATIONS)
          std::printf("allocations/picture (whole process): %.2f (%llu before the measurement)\n",
                      static_cast<double>(allocations) / measured,
                      static_cast<unsigned long long>(alloc0));
        else
          std::printf("allocations/picture: not counted in a sanitizer build\n");
      }
    }
    // The consumer is stopped and reaped while the camera still exists, so it does not outlive the
    // benchmark.
    kill(consumer, SIGTERM);
    waitpid(consumer, nullptr, 0);
  }
  pw_deinit();
  platform::RemoveSharedObject(channel::kFrameEventNames[0]);
  platform::RemoveSharedObject(channel::kFormatLockNames[0]);
  return status;
}
