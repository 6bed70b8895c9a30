#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/socket.h"

class NetworkPhoneListener;

// One UDP socket bound to the announcement port and joined to the announcement group on one
// interface. Used only by the network discovery thread.
class MulticastSocket {
 public:
  static constexpr uint16_t kPort = 4698;
  static constexpr int kTimeoutMs = 500;
  static constexpr size_t kReceiveBuffer = 560;
  static constexpr int kMaxDatagramsPerPass = 20;

  virtual ~MulticastSocket() = default;
  // Creates, configures and joins; on failure the socket is closed again.
  virtual bool Open() = 0;

  bool is_ipv4() const { return is_ipv4_; }
  platform::SocketHandle socket() const { return socket_; }
  const sockaddr_in& interface_address() const { return interface_address_; }
  uint32_t interface_index() const { return interface_index_; }

  MulticastSocket(const MulticastSocket&) = delete;
  MulticastSocket& operator=(const MulticastSocket&) = delete;

 protected:
  explicit MulticastSocket(bool is_ipv4) : is_ipv4_(is_ipv4) {}
  // Creates the socket, sets the time-outs and SO_REUSEADDR and binds the wildcard address;
  // records `bind_code` when the bind fails.
  bool CreateAndBind(int family, int bind_code);
  void CloseSocket();

  bool is_ipv4_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  sockaddr_in interface_address_{};  // IPv4: selects the interface for the membership
  uint32_t interface_index_ = 0;     // IPv6: the interface for the membership
};

class MulticastSocketV4 : public MulticastSocket {
 public:
  explicit MulticastSocketV4(const sockaddr_in& interface_address);
  ~MulticastSocketV4() override;  // leaves the group and closes
  bool Open() override;
};

class MulticastSocketV6 : public MulticastSocket {
 public:
  explicit MulticastSocketV6(uint32_t interface_index);
  ~MulticastSocketV6() override;  // leaves the group and closes
  bool Open() override;
};

using MulticastSocketList = std::vector<std::unique_ptr<MulticastSocket>>;

// One socket per unicast address of every adapter that is up and neither loopback nor tunnel.
void CreateMulticastSockets(MulticastSocketList& list);

// One reading pass: up to 20 datagrams per socket, each announcement reported to `listener`.
// Stops early when `running` clears.
void ReadMulticastSockets(MulticastSocketList& list, NetworkPhoneListener* listener,
                          const std::atomic<bool>& running);
