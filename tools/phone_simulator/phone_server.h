#pragma once
// The phone's listening side: the stream port (engine connections, one PhoneConnection each) and
// the announcement port (answers each connection with the announcement and closes it).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/phone_simulator/line_printer.h"
#include "tools/phone_simulator/local_addresses.h"
#include "tools/phone_simulator/phone_connection.h"
#include "tools/phone_simulator/sim_config.h"

namespace sim {

class PhoneServer {
 public:
  PhoneServer(const SimConfig& config, const LocalAddresses& local,
              std::vector<uint8_t> announcement, LinePrinter* printer, SimStats* stats);
  ~PhoneServer();
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;

  bool Start(std::string* error);
  // Runs `action` on the newest open connection; false when there is none.
  bool WithCurrent(const std::function<void(PhoneConnection&)>& action);

 private:
  struct Listener {
    int fd;
    bool stream;
  };
  bool Listen(int family, const void* address, unsigned scope, uint16_t port, bool stream,
              std::string* error);
  void AcceptLoop();
  void Accept(const Listener& listener);

  const SimConfig& config_;
  const LocalAddresses local_;
  const std::vector<uint8_t> announcement_;
  LinePrinter* printer_;
  SimStats* stats_;
  std::vector<Listener> listeners_;
  int wake_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex connections_mutex_;
  std::vector<std::unique_ptr<PhoneConnection>> connections_;
  int next_id_ = 1;
};

}  // namespace sim
