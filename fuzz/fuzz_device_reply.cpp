// Plays a camera device whose replies are arbitrary bytes: the reply headers (status, length)
// and the status and picture replies the engine's output reads when it opens the device, asks
// whether it is in use and hands it pictures.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/output/camera_output.h"
#include "engine/output/channel_layout.h"
#include "engine/output/device_table.h"
#include "engine/output/output_listener.h"
#include "platform/shared_objects.h"

namespace {

class IgnoringListener : public OutputListener {
 public:
  void OnReaderValue(uint32_t) override {}
  void OnReaderActive(bool) override {}
};

int g_listen_fd = -1;

// The output makes the slot's frame event and format lock; they go when the fuzzer ends.
void RemoveObjects() {
  platform::RemoveSharedObject(channel::kFrameEventNames[0]);
  platform::RemoveSharedObject(channel::kFormatLockNames[0]);
}

// Publishes "ZelvoV0" in a private device folder and listens on its socket.
void PublishDevice() {
  static char devices[] = "/tmp/zelvo-fuzz-XXXXXX";
  static char settings[] = "/tmp/zelvo-fuzz-XXXXXX";
  if (mkdtemp(devices) == nullptr || mkdtemp(settings) == nullptr) abort();
  setenv("ZELVO_DEVICE_DIR", devices, 1);
  setenv("XDG_CONFIG_HOME", settings, 1);
  // No channel of a real camera source may take the device's place.
  static std::string space = "fuzz" + std::to_string(getpid());
  setenv("ZELVO_OBJECT_NAMESPACE", space.c_str(), 1);
  std::atexit(RemoveObjects);
  const std::string base = std::string(devices) + "/fuzzcam";
  FILE* f = std::fopen((base + ".device").c_str(), "w");
  if (f == nullptr) abort();
  std::fprintf(f, "category %s\nhardware-id ZelvoV0\n", device_table::kCaptureCategory);
  std::fclose(f);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = base + ".sock";
  if (path.size() >= sizeof address.sun_path) abort();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  g_listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_listen_fd < 0 || bind(g_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(g_listen_fd, 4) != 0) {
    abort();
  }
}

// One connection: the whole input as the reply stream, then every request read and dropped
// until the engine hangs up.
void Serve(std::vector<uint8_t> replies) {
  pollfd p{g_listen_fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) abort();  // the output never came to the device
  const int fd = accept4(g_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  size_t sent = 0;
  while (sent < replies.size()) {
    const ssize_t n = send(fd, replies.data() + sent, replies.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  uint8_t sink[65536];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PublishDevice();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::thread device(Serve, std::vector<uint8_t>(data, data + size));
  // One output for the whole run (its staging buffers are large), opened for each input.
  static IgnoringListener listener;
  static CameraOutput output(0, &listener);
  if (output.Open() == CameraOutput::kOk) {
    // A picture as the present step hands it over.
    static std::vector<uint8_t> picture(1280 * 720 * 3);
    output.IsInUse();
    output.WriteFrame(picture.data(), static_cast<uint32_t>(picture.size()));
    output.PumpOnce();
  }
  output.Close();
  device.join();
  return 0;
}
