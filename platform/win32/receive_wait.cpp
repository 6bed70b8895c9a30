#include "platform/receive_wait.h"

#include <winsock2.h>

namespace platform {

ReceiveWait::ReceiveWait(SocketHandle s) : socket_(s) {
  WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return;
  // Data already waiting records FD_READ at once.
  if (::WSAEventSelect(s, event, FD_READ | FD_CLOSE) != 0) {
    ::WSACloseEvent(event);
    return;
  }
  event_ = event;
}

ReceiveWait::~ReceiveWait() {
  if (!event_) return;
  ::WSAEventSelect(socket_, nullptr, 0);
  ::WSACloseEvent(event_);
}

int ReceiveWait::Wait(int timeout_ms) {
  if (!event_) return PollSocket(socket_, kReadable, timeout_ms);
  const DWORD r = ::WSAWaitForMultipleEvents(1, &event_, FALSE,
                                             timeout_ms < 0 ? WSA_INFINITE : static_cast<DWORD>(timeout_ms),
                                             FALSE);
  if (r == WSA_WAIT_TIMEOUT) return 0;
  if (r != WSA_WAIT_EVENT_0) return -1;
  // Resets the event. FD_READ is recorded again by the next receive that leaves data behind,
  // or by new data after it.
  WSANETWORKEVENTS events{};
  return ::WSAEnumNetworkEvents(socket_, event_, &events) == 0 ? 1 : -1;
}

}  // namespace platform
