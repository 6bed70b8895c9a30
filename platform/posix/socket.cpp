/*
 * Thin, stateless wrappers over the socket calls. A failed system call leaves its reason in errno,
 * so LastSocketError must be read before another call overwrites it. A non-blocking connect goes
 * through SetNonBlocking, ConnectSocket, an error that IsWouldBlock accepts, PollSocket for
 * writing and PendingSocketError for the outcome.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

int LastSocketError() { return errno; }

// EINPROGRESS is what a non-blocking connect gives while it is still under way.
bool IsWouldBlock(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == EINPROGRESS;
}

bool IsInterrupted(int error) { return error == EINTR; }

void CloseSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::close(s);
}

bool SetNonBlocking(SocketHandle s) {
  int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

int PollSocket(SocketHandle s, short wait, int timeout_ms) {
  short events = 0;
  if (wait & kReadable) events |= POLLIN;
  if (wait & kWritable) events |= POLLOUT;
  pollfd p{s, events, 0};
  int r = ::poll(&p, 1, timeout_ms);
  // poll counts an invalid descriptor as ready; it is turned into an error here. POLLERR and
  // POLLHUP still count as ready, so the next call on the socket shows the cause.
  if (r > 0 && (p.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return r;
}

SocketHandle OpenStreamSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

bool SetNoDelay(SocketHandle s) {
  int one = 1;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

int ConnectSocket(SocketHandle s, const sockaddr* address) {
  return ::connect(s, address, AddressLength(address)) == 0 ? 0 : -1;
}

int PendingSocketError(SocketHandle s) {
  int pending = 0;
  socklen_t size = sizeof pending;
  // Reading SO_ERROR also clears it, so a second call does not see the same error. 0 means none;
  // -1 means the query itself failed.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return -1;
  return pending;
}

ptrdiff_t ReceiveSome(SocketHandle s, void* buffer, size_t capacity) {
  return ::recv(s, buffer, capacity, 0);
}

ptrdiff_t SendSome(SocketHandle s, const void* bytes, size_t length) {
  // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising SIGPIPE.
  // Fewer bytes than asked may be sent.
  return ::send(s, bytes, length, MSG_NOSIGNAL);
}

void ShutdownSocket(SocketHandle s) { ::shutdown(s, SHUT_RDWR); }

SocketHandle OpenDatagramSocket(int family, int timeout_ms) {
  const SocketHandle s = ::socket(family, SOCK_DGRAM, 0);
  if (s == kInvalidSocket) return s;
  // 1500 ms becomes 1 s and 500000 us; 0 means no time limit.
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPv4 datagrams belong to the IPv4 sockets, not to these as mapped addresses.
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  return s;
}

bool BindWildcard(SocketHandle s, int family, uint16_t port) {
  if (family == AF_INET) {
    // The zeroed address is the wildcard; port 0 lets the system choose one.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    return ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  }
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(port);
  return ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
}

bool SetMembershipV4(SocketHandle s, const char* group, const in_addr& interface_v4, bool join) {
  ip_mreq m{};
  if (inet_pton(AF_INET, group, &m.imr_multiaddr) != 1) return false;
  m.imr_interface = interface_v4;
  return setsockopt(s, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m,
                    sizeof m) == 0;
}

bool SetMembershipV6(SocketHandle s, const char* group, uint32_t interface_index, bool join) {
  ipv6_mreq m{};
  if (inet_pton(AF_INET6, group, &m.ipv6mr_multiaddr) != 1) return false;
  // Index 0 leaves the choice of interface to the system.
  m.ipv6mr_interface = interface_index;
  return setsockopt(s, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &m,
                    sizeof m) == 0;
}

ptrdiff_t ReceiveDatagram(SocketHandle s, uint8_t* buffer, size_t capacity,
                          sockaddr_storage& sender) {
  iovec part{buffer, capacity};
  msghdr m{};
  m.msg_name = &sender;
  m.msg_namelen = sizeof sender;
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  const ssize_t n = recvmsg(s, &m, MSG_DONTWAIT);
  // recvmsg reports truncation in msg_flags: a datagram larger than the buffer is dropped whole
  // rather than passed on cut, without errno being set for it. A result of 0 is an empty datagram,
  // not an end of stream.
  if (n < 0 || (m.msg_flags & MSG_TRUNC)) return -1;
  return n;
}

}  // namespace platform
