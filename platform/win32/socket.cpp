/*
 * Implements stream and datagram sockets, polling and multicast membership on Winsock. The two
 * open functions start Winsock on first use, so they come before any other socket call. After a
 * failure the code is read with LastSocketError, on the same thread and before another call
 * replaces it; IsWouldBlock and IsInterrupted then classify it. PollSocket also serves
 * ReceiveDatagram, which must not wait.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

namespace platform {
namespace {

// Winsock needs one WSAStartup per process before the first socket; it stays up until exit.
bool WinsockReady() {
  // A function-local static runs its initializer once even when threads race here. A failed start
  // is remembered and not tried again.
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Winsock takes int lengths, so a larger request is shortened and the caller goes by the count
// returned.
int ClampToInt(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

}  // namespace

int LastSocketError() { return WSAGetLastError(); }

bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

bool IsInterrupted(int error) { return error == WSAEINTR; }

void CloseSocket(SocketHandle s) {
  if (s != kInvalidSocket) ::closesocket(s);
}

bool SetNonBlocking(SocketHandle s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Returns a positive number when ready, 0 on time-out and -1 on failure; a negative time waits
// without limit. Errors and hang-ups also count as ready, though not asked for.
int PollSocket(SocketHandle s, short wait, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = s;
  if (wait & kReadable) p.events |= POLLRDNORM;
  if (wait & kWritable) p.events |= POLLWRNORM;
  const int r = ::WSAPoll(&p, 1, timeout_ms);
  // An invalid socket arrives as an event with a positive count, so it is turned into an ordinary
  // failure here.
  if (r > 0 && (p.revents & POLLNVAL)) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  return r;
}

SocketHandle OpenStreamSocket(int family) {
  if (!WinsockReady()) return kInvalidSocket;
  // The no-inherit flag keeps child processes from getting a copy that would hold the connection
  // open after CloseSocket.
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool SetNoDelay(SocketHandle s) {
  BOOL one = TRUE;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

// On a non-blocking socket -1 may just mean that the connect is under way: IsWouldBlock tells, and
// PendingSocketError later gives the outcome.
int ConnectSocket(SocketHandle s, const sockaddr* address) {
  return ::connect(s, address, AddressLength(address)) == 0 ? 0 : -1;
}

// 0 means no error is pending and -1 that the query itself failed; other values are Winsock codes.
int PendingSocketError(SocketHandle s) {
  int pending = 0;
  int size = sizeof pending;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) != 0) return -1;
  return pending;
}

ptrdiff_t ReceiveSome(SocketHandle s, void* buffer, size_t capacity) {
  const int n = ::recv(s, static_cast<char*>(buffer), ClampToInt(capacity), 0);
  // 0 is passed on as it is: on a stream the peer has finished sending.
  return n == SOCKET_ERROR ? -1 : n;
}

// Windows raises no signal on a broken connection.
ptrdiff_t SendSome(SocketHandle s, const void* bytes, size_t length) {
  const int n = ::send(s, static_cast<const char*>(bytes), ClampToInt(length), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Ends traffic both ways but leaves the handle open; CloseSocket is still needed.
void ShutdownSocket(SocketHandle s) { ::shutdown(s, SD_BOTH); }

SocketHandle OpenDatagramSocket(int family, int timeout_ms) {
  if (!WinsockReady()) return kInvalidSocket;
  const SocketHandle s =
      ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == kInvalidSocket) return s;
  // Windows takes these time-outs as a DWORD of milliseconds, where 0 means no limit, so a
  // negative timeout_ms also waits without limit.
  const DWORD timeout = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0;
  const BOOL one = TRUE;
  const char* on = reinterpret_cast<const char*>(&one);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  // Lets several sockets share a port, and has to be set before the bind.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, on, sizeof one);
  // Keeps IPv4 traffic off the IPv6 socket, so that one of each family can use the same port.
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, on, sizeof one);
  // Without this an ICMP "port unreachable" for an earlier send fails the next receive.
  BOOL report = FALSE;
  DWORD unused = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
  return s;
}

// The port sits at the same place in both address families.
bool BindWildcard(SocketHandle s, int family, uint16_t port) {
  // The zeroed address is the wildcard in both families, so only the family and port need filling
  // in.
  sockaddr_storage any{};
  any.ss_family = static_cast<ADDRESS_FAMILY>(family);
  reinterpret_cast<sockaddr_in*>(&any)->sin_port = htons(port);
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&any);
  return ::bind(s, address, AddressLength(address)) == 0;
}

bool SetMembershipV4(SocketHandle s, const char* group, const in_addr& interface_v4, bool join) {
  ip_mreq m{};
  if (::inet_pton(AF_INET, group, &m.imr_multiaddr) != 1) return false;
  // IPv4 picks the interface by its address, IPv6 below by its index. Leaving must name the same
  // group and interface as joining did.
  m.imr_interface = interface_v4;
  return setsockopt(s, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                    reinterpret_cast<const char*>(&m), sizeof m) == 0;
}

bool SetMembershipV6(SocketHandle s, const char* group, uint32_t interface_index, bool join) {
  ipv6_mreq m{};
  if (::inet_pton(AF_INET6, group, &m.ipv6mr_multiaddr) != 1) return false;
  m.ipv6mr_interface = interface_index;
  return setsockopt(s, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                    reinterpret_cast<const char*>(&m), sizeof m) == 0;
}

// Winsock has no per-call "don't wait": a zero-time poll first, so the socket's receive
// time-out never applies. A datagram longer than the buffer fails with WSAEMSGSIZE.
ptrdiff_t ReceiveDatagram(SocketHandle s, uint8_t* buffer, size_t capacity, sockaddr_storage& sender) {
  // Nothing waiting gives -1, just as a failure does.
  if (PollSocket(s, kReadable, 0) <= 0) return -1;
  int sender_length = sizeof sender;
  const int n = ::recvfrom(s, reinterpret_cast<char*>(buffer), ClampToInt(capacity), 0,
                           reinterpret_cast<sockaddr*>(&sender), &sender_length);
  return n == SOCKET_ERROR ? -1 : n;
}

}  // namespace platform
