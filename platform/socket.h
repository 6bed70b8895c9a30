#pragma once
// BSD sockets as the engine uses them. The types are the BSD ones (Winsock shares them);
// the few calls that differ between systems are wrapped here.

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Error number of the last failed socket call on this thread.
int LastSocketError();
bool IsWouldBlock(int error);   // EWOULDBLOCK / EAGAIN / EINPROGRESS
bool IsInterrupted(int error);  // EINTR

void CloseSocket(SocketHandle s);
bool SetNonBlocking(SocketHandle s);

// Waits up to timeout_ms for the readiness in `events` (POLLIN/POLLOUT).
// Returns >0 when ready, 0 on time-out, <0 on error (LastSocketError tells which).
int PollSocket(SocketHandle s, short events, int timeout_ms);

// Size of the meaningful part of a socket address: 16 for IPv4, 28 for IPv6.
inline socklen_t AddressLength(const sockaddr* a) {
  return a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace platform
