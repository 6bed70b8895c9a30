#pragma once
// A listening TCP socket on 127.0.0.1 with a port of the system's choosing, standing in for a
// phone's stream port. Use it inside the test's own network namespace or on loopback only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace test_support {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 4) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackListener() {
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  const sockaddr_in& address() const { return address_; }
  const sockaddr* socket_address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  uint16_t port() const { return ntohs(address_.sin_port); }

  // The next connection (sending small writes at once), or -1 when none comes within the
  // limit. It is closed with the listener.
  int Accept(int limit_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return -1;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_.push_back(c);
    }
    return c;
  }

  // True when the peer closed the connection within the limit.
  static bool ClosedByPeer(int connection, int limit_ms = 5000) {
    pollfd p{connection, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return false;
    char byte;
    return ::recv(connection, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
  std::vector<int> accepted_;
};

}  // namespace test_support
