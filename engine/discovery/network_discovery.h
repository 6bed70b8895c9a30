#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/discovery/network_phone_listener.h"

class MulticastSocket;

// The network discovery thread: DNS-SD browsing (when a back end is available) and the UDP
// multicast announcement sockets, reported to one NetworkPhoneListener.
class NetworkDiscovery {
 public:
  NetworkDiscovery();
  ~NetworkDiscovery();  // Stops and joins the thread.

  NetworkDiscovery(const NetworkDiscovery&) = delete;
  NetworkDiscovery& operator=(const NetworkDiscovery&) = delete;

  // Stops a running thread first; then, when `listener` is not null, starts a new one.
  void Start(NetworkPhoneListener* listener);
  // Clears running, joins the thread and forgets the listener.
  void Stop();

  // ERefresh: allows the browse to be restarted again up to 10 times.
  void SetRestartBudget(int budget) { restart_budget_ = budget; }
  int restart_budget() const { return restart_budget_; }
  bool running() const { return running_; }

 private:
  void ThreadMain();
  void StopThread();  // requires control_lock_

  std::mutex control_lock_;  // serialises Start and Stop, which run on different threads

  std::atomic<NetworkPhoneListener*> listener_{nullptr};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> restart_budget_{0};
};
