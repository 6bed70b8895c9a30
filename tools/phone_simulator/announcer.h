#pragma once
// Sends the phone announcement to the two multicast groups on one interface, periodically.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/phone_simulator/line_printer.h"
#include "tools/phone_simulator/local_addresses.h"

namespace sim {

class Announcer {
 public:
  Announcer(const LocalAddresses& local, std::vector<uint8_t> announcement, int interval_ms,
            LinePrinter* printer);
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // Opens the sockets (an address family that cannot be used is skipped with a note) and starts
  // the sending thread. False when neither family works.
  bool Start(std::string* error);
  void AnnounceNow();

 private:
  void Loop();
  void SendOnce();

  const LocalAddresses local_;
  const std::vector<uint8_t> announcement_;
  const int interval_ms_;
  LinePrinter* printer_;
  int v4_fd_ = -1;
  int v6_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool now_ = false;
  std::thread thread_;
};

}  // namespace sim
