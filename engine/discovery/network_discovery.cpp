#include "engine/discovery/network_discovery.h"

#include "engine/discovery/multicast_socket.h"
#include "platform/clock.h"

namespace {
constexpr int kInitialRestartBudget = 10;
constexpr int kPassSleeps = 5;
constexpr int kSleepMs = 100;
}  // namespace

NetworkDiscovery::NetworkDiscovery() = default;

NetworkDiscovery::~NetworkDiscovery() { Stop(); }

void NetworkDiscovery::Start(NetworkPhoneListener* listener) {
  std::lock_guard<std::mutex> hold(control_lock_);
  StopThread();
  listener_ = listener;
  if (listener == nullptr) return;
  running_ = true;
  thread_ = std::thread(&NetworkDiscovery::ThreadMain, this);
}

void NetworkDiscovery::Stop() {
  std::lock_guard<std::mutex> hold(control_lock_);
  StopThread();
  listener_ = nullptr;
}

void NetworkDiscovery::StopThread() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void NetworkDiscovery::ThreadMain() {
  restart_budget_ = kInitialRestartBudget;
  // No DNS-SD back end is available here, so the multicast sockets serve alone.
  MulticastSocketList sockets;
  CreateMulticastSockets(sockets);
  while (running_) {
    ReadMulticastSockets(sockets, listener_.load(), running_);
    for (int i = 0; i < kPassSleeps && running_; ++i) platform::SleepMilliseconds(kSleepMs);
  }
  sockets.clear();
  running_ = false;
}
