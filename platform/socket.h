#pragma once
// BSD sockets as the engine uses them. The address types are the BSD ones (Winsock shares
// them); every call that reaches the system goes through the functions below, so the engine
// itself never includes a system header.

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace platform {

#ifdef _WIN32
using SocketHandle = uintptr_t;  // SOCKET
constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
#endif

// Error number of the last failed socket call on this thread (WSAGetLastError on Windows).
int LastSocketError();
bool IsWouldBlock(int error);   // EWOULDBLOCK / EAGAIN / EINPROGRESS (WSAEWOULDBLOCK ...)
bool IsInterrupted(int error);  // EINTR (WSAEINTR)

void CloseSocket(SocketHandle s);
bool SetNonBlocking(SocketHandle s);

// What PollSocket waits for.
enum SocketWait : short { kReadable = 1, kWritable = 2 };

// Waits up to timeout_ms for the readiness in `wait` (SocketWait bits).
// Returns >0 when ready, 0 on time-out, <0 on error (LastSocketError tells which).
int PollSocket(SocketHandle s, short wait, int timeout_ms);

// Size of the meaningful part of a socket address: 16 for IPv4, 28 for IPv6.
inline socklen_t AddressLength(const sockaddr* a) {
  return a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// 127.0.0.1 at `port` (host order): where adb's forwards listen.
inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// --- TCP streams ---

// A TCP socket of `family` that child processes do not inherit; kInvalidSocket on failure.
SocketHandle OpenStreamSocket(int family);
// Sends each small write at once (no Nagle delay).
bool SetNoDelay(SocketHandle s);
// Starts a connect; 0 when done at once, else -1 with LastSocketError (would-block: in progress).
int ConnectSocket(SocketHandle s, const sockaddr* address);
// The outcome of a connect that was in progress: 0 when connected, else an error number
// (-1 when it could not be read).
int PendingSocketError(SocketHandle s);
// One receive; bytes received, 0 at the end of the stream, -1 on error (LastSocketError).
ptrdiff_t ReceiveSome(SocketHandle s, void* buffer, size_t capacity);
// One send that never raises a signal on a broken connection; bytes sent or -1.
ptrdiff_t SendSome(SocketHandle s, const void* bytes, size_t length);
// Ends both directions: wakes a thread waiting on the socket without releasing its number.
void ShutdownSocket(SocketHandle s);

// --- UDP multicast ---

// A UDP socket of `family` with receive and send time-outs, address reuse and, for IPv6,
// IPv6 traffic only; kInvalidSocket on failure.
SocketHandle OpenDatagramSocket(int family, int timeout_ms);
// Binds the wildcard address of the socket's family and `port`.
bool BindWildcard(SocketHandle s, int family, uint16_t port);
// Joins or leaves the group `group` (text form) on the interface with address `interface_v4`.
bool SetMembershipV4(SocketHandle s, const char* group, const in_addr& interface_v4, bool join);
// Joins or leaves the group `group` (text form) on the interface with index `interface_index`.
bool SetMembershipV6(SocketHandle s, const char* group, uint32_t interface_index, bool join);
// One datagram without waiting; its length, or -1 when none is there, on error or when the
// datagram was longer than `capacity` (never silently truncated).
ptrdiff_t ReceiveDatagram(SocketHandle s, uint8_t* buffer, size_t capacity,
                          sockaddr_storage& sender);

}  // namespace platform
