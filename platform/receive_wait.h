#pragma once
// The wait of a receive loop for data on one stream socket, made once per connection.
// POSIX: poll. Windows: the socket's network event (WSAEventSelect for FD_READ and FD_CLOSE).
// A WSAPoll waiter under Wine 8 wakes late when the processors are busy: Wine's server keeps
// polling the socket until the woken waiter has run, which takes the processor it needs. The
// event is set once and the server stops polling until the next receive.

#include "platform/socket.h"

namespace platform {

class ReceiveWait {
 public:
  // Falls back to PollSocket when the socket cannot be given an event.
  explicit ReceiveWait(SocketHandle s);
  // Takes the socket's event away again: destroy this before the socket is closed.
  ~ReceiveWait();

  ReceiveWait(const ReceiveWait&) = delete;
  ReceiveWait& operator=(const ReceiveWait&) = delete;

  // Waits up to timeout_ms for data or the end of the stream. >0 ready (a receive may still
  // find nothing: would-block), 0 time-out, <0 error (LastSocketError tells which).
  int Wait(int timeout_ms);

 private:
  SocketHandle socket_;
#ifdef _WIN32
  void* event_ = nullptr;  // WSAEVENT
#endif
};

}  // namespace platform
