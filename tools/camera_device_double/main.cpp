// camera_device_double: plays the virtual camera device of one slot until stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "tools/camera_device_double/camera_device_double.h"

namespace {

// The handler only sets this flag, and the main loop polls it, so all printing and saving happens
// outside signal context.
volatile std::sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }

void Usage() {
  std::fprintf(stderr,
               "usage: camera_device_double [--slot N] [--version V] [--size WxH] [--format-flag F]\n"
               "         [--interval I] [--active A] [--valid V] [--reader-value V] [--reader-active A]\n"
               "         [--fail-status] [--dir DIR] [--pictures N] [--seconds T] [--save FILE] [--verbose]\n");
}

bool ParseU32(const char* text, uint32_t* out) {
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "0x10" gives 16 and "010"
  // gives 8. Trailing characters fail the parse, and the output then keeps its old value.
  unsigned long v = std::strtoul(text, &end, 0);
  if (!end || *end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CameraDeviceConfig config;
  uint32_t max_pictures = 0;
  double seconds = 0;
  std::string save_path;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--fail-status") {
      config.fail_status = true;
      continue;
    }
    if (a == "--verbose") {
      verbose = true;
      continue;
    }
    // The two switches without a value have already continued, so whatever remains needs a
    // following argument, which the increment below consumes.
    if (!v) {
      Usage();
      return 2;
    }
    ++i;
    if (a == "--slot") ok = ParseU32(v, &config.slot) && config.slot < 4;
    else if (a == "--version") ok = ParseU32(v, &config.version);
    else if (a == "--size") ok = std::sscanf(v, "%ux%u", &config.width, &config.height) == 2;
    else if (a == "--format-flag") ok = ParseU32(v, &config.format_flag);
    else if (a == "--interval") ok = ParseU32(v, &config.interval);
    else if (a == "--active") ok = ParseU32(v, &config.active);
    else if (a == "--valid") ok = ParseU32(v, &config.valid);
    else if (a == "--reader-value") ok = ParseU32(v, &config.reader_value);
    else if (a == "--reader-active") ok = ParseU32(v, &config.reader_active);
    else if (a == "--dir") config.folder = v;
    else if (a == "--pictures") ok = ParseU32(v, &max_pictures);
    else if (a == "--seconds") seconds = std::atof(v);
    else if (a == "--save") save_path = v;
    else ok = false;
    if (!ok) {
      Usage();
      return 2;
    }
  }

  auto device = CameraDeviceDouble::Start(config);
  if (!device) {
    std::fprintf(stderr, "camera_device_double: cannot publish the device\n");
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("published %s\n", device->socket_path().c_str());
  // Flushed at once because stdout is block buffered on a pipe, and a parent process waiting for
  // this line would otherwise not see it.
  std::fflush(stdout);

  const double start = MonotonicSeconds();
  int seen = 0;
  while (!stop_requested) {
    if (seconds > 0 && MonotonicSeconds() - start >= seconds) break;
    // The result is ignored on purpose: a time-out must also come round to the stop flag and time
    // limit, which are thus checked about every 100 ms.
    device->WaitForPictures(seen + 1, 100);
    int now = device->counts().pictures;
    // Several pictures may arrive in one pass: if the count goes from 3 to 5, only picture 5 is
    // printed.
    if (verbose && now > seen) {
      std::printf("picture %d bytes %zu\n", now, device->last_picture().size());
      std::fflush(stdout);
    }
    seen = now;
    // Zero means no limit. The count may already be past the limit here, hence the comparison with
    // at least.
    if (max_pictures && static_cast<uint32_t>(seen) >= max_pictures) break;
  }
  auto c = device->counts();
  // Only the newest picture is saved, as raw bytes; if none came, the file is created empty.
  if (!save_path.empty()) {
    auto picture = device->last_picture();
    if (FILE* f = std::fopen(save_path.c_str(), "wb")) {
      std::fwrite(picture.data(), 1, picture.size(), f);
      std::fclose(f);
    }
  }
  std::printf("opens %d closes %d status %d pictures %d\n", c.opens, c.closes, c.status_requests,
              c.pictures);
  return 0;
}
