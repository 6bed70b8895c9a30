// microphone_host: runs zelvoa microphones on the kernel layer and records what they capture.
//
//   microphone_host [--count N] [--out PREFIX] [--seconds S] [--driver PATH] [--periods N]
//                   [--no-capture] [--no-sound-server]
//
// Prints "published slot=N hardware-id=ROOT\ZelvoAN path=..." per microphone, then
// "ready pid=P"; stops on SIGINT, SIGTERM, "quit" on standard input or after S seconds, and
// prints "stopped slot=N packets=... missed=... sound-server-underruns=...
// sound-server-late-cycles=..." and "pool-tags-left none|TAG:n ...". While running it prints
// "late slot=N sound-server-underruns=K sound-server-late-cycles=L" within 100 ms of a server
// cycle that found the node dry or that the node answered too late, so a recording's hole can be
// told from lost audio.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/microphone_host/microphone_host.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: microphone_host [--count 1-4] [--out PREFIX] [--seconds S] "
               "[--driver PATH] [--periods N] [--no-capture] [--no-sound-server]\n");
}

// True when standard input says "quit" or ends... only a "quit" line stops us, so a host run
// without input (stdin at end of file) keeps running.
bool QuitRequested() {
  static std::string pending;
  static bool input_closed = false;
  if (input_closed) return false;
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buffer[256];
  ssize_t n = read(0, buffer, sizeof(buffer));
  if (n <= 0) {
    input_closed = true;
    return false;
  }
  pending.append(buffer, size_t(n));
  size_t nl;
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (line == "quit") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  MicrophoneHostOptions options;
  options.driver_path = ZELVO_DRIVER_PATH;
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-capture") {
      options.capture = false;
      continue;
    }
    if (a == "--no-sound-server") {
      options.sound_server = false;
      continue;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) {
      Usage();
      return 2;
    }
    if (a == "--count") {
      options.count = std::atoi(value);
    } else if (a == "--out") {
      options.output_prefix = value;
    } else if (a == "--seconds") {
      seconds = std::atof(value);
    } else if (a == "--driver") {
      options.driver_path = value;
    } else if (a == "--periods") {
      options.periods = ULONG(std::atoi(value));
    } else {
      Usage();
      return 2;
    }
    ++i;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Signals are taken synchronously below; every thread started from here on blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  MicrophoneHost host(options);
  std::string error;
  if (!host.Start(&error)) {
    std::fprintf(stderr, "microphone_host: %s\n", error.c_str());
    std::printf("pool-tags-left %s\n", PoolTagsLeft().empty() ? "none" : PoolTagsLeft().c_str());
    return 1;
  }
  for (const auto& p : host.published()) {
    std::printf("published slot=%d hardware-id=%s path=%s topology-path=%s\n", p.slot,
                p.hardware_id.c_str(), p.socket_path.c_str(), p.topology_socket_path.c_str());
  }
  std::printf("ready pid=%d\n", int(getpid()));

  const auto started = std::chrono::steady_clock::now();
  std::vector<uint64_t> late(size_t(options.count), 0);
  for (;;) {
    timespec slice{0, 100'000'000};
    int sig = sigtimedwait(&stop_signals, nullptr, &slice);
    if (sig == SIGINT || sig == SIGTERM) break;
    for (int slot = 0; slot < options.count; ++slot) {
      const uint64_t underruns = host.sound_server_underruns(slot);
      const uint64_t late_cycles = host.sound_server_late_cycles(slot);
      if (underruns + late_cycles == late[size_t(slot)]) continue;
      late[size_t(slot)] = underruns + late_cycles;
      std::printf("late slot=%d sound-server-underruns=%llu sound-server-late-cycles=%llu\n", slot,
                  static_cast<unsigned long long>(underruns),
                  static_cast<unsigned long long>(late_cycles));
    }
    if (QuitRequested()) break;
    if (seconds > 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >= seconds) {
      break;
    }
  }
  for (int slot = 0; slot < options.count; ++slot) {
    std::printf(
        "stopped slot=%d packets=%llu missed=%llu sound-server-underruns=%llu "
        "sound-server-late-cycles=%llu\n",
        slot, static_cast<unsigned long long>(host.stats(slot).packets.load()),
        static_cast<unsigned long long>(host.stats(slot).packets_missed.load()),
        static_cast<unsigned long long>(host.sound_server_underruns(slot)),
        static_cast<unsigned long long>(host.sound_server_late_cycles(slot)));
  }
  host.Stop();
  const std::string left = PoolTagsLeft();
  std::printf("pool-tags-left %s\n", left.empty() ? "none" : left.c_str());
  return left.empty() ? 0 : 3;
}
