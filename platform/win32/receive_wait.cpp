#include "platform/receive_wait.h"

#include <winsock2.h>

namespace platform {

// The event resets itself when a wait ends, so a wake-up costs one wait and no second call to
// reset it. WSAEnumNetworkEvents is not needed either: a receive is what enables FD_READ again
// (recorded at once when it leaves data behind).
ReceiveWait::ReceiveWait(SocketHandle s) : socket_(s) {
  HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event) return;
  // Data already waiting records FD_READ at once.
  if (::WSAEventSelect(s, event, FD_READ | FD_CLOSE) != 0) {
    ::CloseHandle(event);
    return;
  }
  event_ = event;
}

ReceiveWait::~ReceiveWait() {
  if (!event_) return;
  ::WSAEventSelect(socket_, nullptr, 0);
  ::CloseHandle(event_);
}

int ReceiveWait::Wait(int timeout_ms) {
  if (!event_) return PollSocket(socket_, kReadable, timeout_ms);
  const DWORD r = ::WaitForSingleObject(event_, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  if (r == WAIT_OBJECT_0) return 1;
  if (r == WAIT_TIMEOUT) return 0;
  ::WSASetLastError(static_cast<int>(::GetLastError()));
  return -1;
}

}  // namespace platform
