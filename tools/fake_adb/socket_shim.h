#pragma once
// The few socket calls whose names or error reporting differ between Winsock and BSD sockets,
// so that the relay is written once.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

namespace fake_adb {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
inline int PollSockets(pollfd* fds, size_t count, int timeout_ms) {
  return WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}
inline void CloseSocket(Socket s) { closesocket(s); }
inline void SetNonBlocking(Socket s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}
// The last call failed only for now (nothing to read or no room to write yet).
inline bool FailedForNow() {
  const int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
inline Socket OpenStream() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
inline Socket AcceptFrom(Socket listener) { return accept(listener, nullptr, nullptr); }
// Nothing to do: Winsock frees a closed listener's port at once, and SO_REUSEADDR there would
// let a second listener take a port that is in use.
inline void AllowQuickRebind(Socket) {}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;
inline int PollSockets(pollfd* fds, size_t count, int timeout_ms) {
  const int n = ::poll(fds, count, timeout_ms);
  return n < 0 && errno == EINTR ? 0 : n;
}
inline void CloseSocket(Socket s) { ::close(s); }
inline void SetNonBlocking(Socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
inline bool FailedForNow() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
inline Socket OpenStream() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline Socket AcceptFrom(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
// A replaced forwarder's port may still be in TIME_WAIT.
inline void AllowQuickRebind(Socket s) {
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}
#endif

}  // namespace fake_adb
