// pipewire_camera: the phone as a desktop camera. For each slot asked for it creates the slot's
// virtual camera channel and publishes a PipeWire Video/Source node ("Zelvo Camera",
// "Zelvo Camera 2", ...) that any camera app can pick. Runs until SIGINT or SIGTERM.
#include <pipewire/pipewire.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tools/pipewire_camera/pipewire_camera.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }

void Usage() {
  std::fprintf(stderr,
               "usage: pipewire_camera [--slots LIST] [--revision R]\n"
               "  --slots LIST   comma-separated slots 0-3 to publish (default 0)\n"
               "  --revision R   channel revision written for the engine (default 2)\n");
}

bool ParseSlots(const char* text, std::vector<uint32_t>* slots) {
  slots->clear();
  std::string s = text;
  size_t at = 0;
  while (at <= s.size()) {
    const size_t comma = s.find(',', at);
    const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (item.size() != 1 || item[0] < '0' || item[0] > '3') return false;
    const uint32_t slot = static_cast<uint32_t>(item[0] - '0');
    for (uint32_t have : *slots)
      if (have == slot) return false;
    slots->push_back(slot);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !slots->empty();
}

const char* FormatText(uint32_t format) { return FormatName(format); }

// One line per event on stdout, flushed at once, for people and tests.
class LineObserver : public PipeWireCameraObserver {
 public:
  void OnConnected(bool connected) override { Print(connected ? "connected" : "disconnected"); }
  void OnStreaming(uint32_t slot, bool streaming) override {
    Print("streaming slot=%u on=%d", slot, streaming ? 1 : 0);
  }
  void OnFormat(uint32_t slot, const ChannelRequest& r) override {
    Print("format slot=%u width=%d height=%d format=%s fps=%.2f", slot, r.picture.width,
          r.picture.height, FormatText(r.picture.format), r.fps);
  }
  void OnFormatCleared(uint32_t slot) override { Print("format-cleared slot=%u", slot); }

 private:
  template <typename... A>
  void Print(const char* format, A... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> slots = {0};
  SourceChannel::Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--slots" && v && ParseSlots(v, &slots)) {
      ++i;
    } else if (a == "--revision" && v) {
      settings.revision = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      ++i;
    } else {
      Usage();
      return 2;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::vector<std::unique_ptr<SourceChannel>> channels;
  for (uint32_t slot : slots) {
    std::string error;
    auto c = SourceChannel::Open(slot, settings, &error);
    if (!c) {
      std::fprintf(stderr, "pipewire_camera: %s\n", error.c_str());
      return 1;
    }
    std::printf("channel slot=%u name=%s reused=%d node=\"%s\"\n", slot, c->object_name().c_str(),
                c->reused() ? 1 : 0, CameraNode::NodeName(slot).c_str());
    channels.push_back(std::move(c));
  }

  pw_init(&argc, &argv);
  int status = 0;
  {
    LineObserver observer;
    PipeWireCamera camera(&observer);
    std::string error;
    if (!camera.Start(std::move(channels), &error)) {
      std::fprintf(stderr, "pipewire_camera: %s\n", error.c_str());
      status = 1;
    } else {
      std::printf("ready\n");
      std::fflush(stdout);
      // Reconnects are this thread's only job; pictures move on the pump and loop threads.
      while (!stop_requested) {
        camera.Poll();
        platform::SleepMilliseconds(100);
      }
    }
  }  // nodes withdrawn, then channels released (kept while an engine is attached)
  pw_deinit();
  std::printf("bye\n");
  return status;
}
