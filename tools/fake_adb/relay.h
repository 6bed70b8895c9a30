#pragma once
// The forwarder's sockets: a loopback listener and the byte relay between each accepted
// connection and the target, the same on every system.

#include "tools/fake_adb/forwarder.h"
#include "tools/fake_adb/socket_shim.h"

namespace fake_adb {

// A socket listening on 127.0.0.1:port, retried for a while (a forwarder being replaced may
// still hold the port); kNoSocket when it cannot be had.
Socket ListenOnLoopback(uint16_t port);

// Accepts connections on `listener` and relays each to a new connection to `target` until the
// state folder disappears. A connection whose target refuses is closed at once, as adb does.
[[noreturn]] void Serve(Socket listener, const Target& target);

}  // namespace fake_adb
