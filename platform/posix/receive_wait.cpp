#include "platform/receive_wait.h"

namespace platform {

ReceiveWait::ReceiveWait(SocketHandle s) : socket_(s) {}

ReceiveWait::~ReceiveWait() = default;

int ReceiveWait::Wait(int timeout_ms) { return PollSocket(socket_, kReadable, timeout_ms); }

}  // namespace platform
