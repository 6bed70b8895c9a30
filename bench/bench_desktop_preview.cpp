// What the desktop app's preview costs its UI thread: a 1280x720 picture arrives in the preview
// image 30 times a second (as the present step hands it over; that thread is not counted), and
// the UI thread, at the display's rate, runs the app's preview step (PreviewPump: SetSize,
// GetBackBufferNoRef, Render; the toolkit gets the surface's pixels uncopied). Reports
// the UI thread's CPU time as a share of one core, and the step's median and worst time.
//   bench_desktop_preview [SECONDS]   (default 10 per case)
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/preview/preview_image.h"
#include "tools/desktop_app/preview_pump.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

EngineLibrary InProcessPreview() {
  EngineLibrary e;
  e.SetSize = &::SetSize;
  e.GetBackBufferNoRef = &::GetBackBufferNoRef;
  e.Render = &::Render;
  e.Destroy = &::Destroy;
  return e;
}

// The decode side: a new 1280x720 picture every 1/30 s, written only while the image is free.
void Produce(std::atomic<bool>* stop, int width, int height) {
  PreviewImage& image = ProcessPreviewImage();
  if (!image.EnsureAllocated()) return;
  auto next = Clock::now();
  for (uint32_t n = 0; !stop->load(); ++n) {
    if (!image.ready.load(std::memory_order_acquire)) {
      std::memset(image.pixels, static_cast<int>(n & 0xFF), size_t(width) * height * 4);
      image.width = width;
      image.height = height;
      image.ready.store(true, std::memory_order_release);
    }
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
  }
}

void RunCase(double seconds, int display_hz, desktop::Size window) {
  const EngineLibrary engine = InProcessPreview();
  desktop::PreviewPump pump(engine);
  std::atomic<bool> stop{false};
  std::thread producer(Produce, &stop, 1280, 720);

  std::vector<double> steps;
  steps.reserve(size_t(seconds * display_hz) + 16);
  int frames = 0;
  const double cpu0 = ThreadCpuSeconds();
  const auto start = Clock::now();
  auto next = start;
  const auto period = std::chrono::nanoseconds(1000000000LL / display_hz);
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    const auto t0 = Clock::now();
    desktop::PreviewPump::Frame frame;
    if (pump.Step(window, &frame)) ++frames;
    steps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ThreadCpuSeconds() - cpu0;
  stop = true;
  producer.join();
  engine.Destroy();
  std::sort(steps.begin(), steps.end());
  std::printf("preview %dx%d from 1280x720@30, display %d Hz: %.2f %% of a core (UI thread), "
              "step median %.3f ms, worst %.3f ms, %d frames in %.1f s\n",
              window.width, window.height, display_hz, 100.0 * cpu / wall,
              steps[steps.size() / 2], steps.back(), frames, wall);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  RunCase(seconds, 60, {1280, 720});
  RunCase(seconds, 30, {1280, 720});
  RunCase(seconds, 60, {640, 360});
  return 0;
}
