#include "platform/socket.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

int LastSocketError() { return errno; }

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

int PollSocket(SocketHandle s, short events, int timeout_ms) {
  pollfd p{s, events, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r > 0 && (p.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return r;
}

}  // namespace platform
