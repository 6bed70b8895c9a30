// Feeds arbitrary bytes to the phone message dispatcher as a byte stream that a real
// TcpTransport cuts into messages over a loopback connection: the framing, the idle and error
// ends of a connection and the dispatcher behind them.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "engine/transport/tcp_transport.h"
#include "fuzz/dispatcher_fuzz_session.h"

namespace {

using fuzz_support::FuzzPhoneId;

struct LoopbackListener {
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 8);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  }
  int fd = -1;
  sockaddr_in address{};
};

fuzz_support::FuzzSession* g_session = nullptr;
LoopbackListener* g_listener = nullptr;

void DeliverAsStream(const uint8_t* data, size_t size) {
  g_session->ResetEnded();
  TcpTransport transport(g_session, 0.0);
  const PhoneId id = FuzzPhoneId();
  if (!transport.Connect(reinterpret_cast<const sockaddr*>(&g_listener->address), &id)) return;
  pollfd p{g_listener->fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) abort();
  const int peer = ::accept4(g_listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) abort();
  size_t sent = 0;
  while (sent < size) {
    const ssize_t r = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL);
    if (r <= 0) break;
    sent += static_cast<size_t>(r);
  }
  ::shutdown(peer, SHUT_WR);
  if (!g_session->WaitEnded()) abort();  // a connection that never ends is a fault
  ::close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::UsePrivateSettings();
  g_session = new fuzz_support::FuzzSession();
  g_listener = new LoopbackListener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::EnsurePhoneRecord();
  DeliverAsStream(data, size);
  return 0;
}
