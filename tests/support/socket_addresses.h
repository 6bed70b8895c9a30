#pragma once
// Socket addresses from their text form, for tests on either system.

#include <cstdint>

#include "platform/socket.h"

namespace test_support {

// IPv4 or IPv6 address `text` at `port` (host order); the address part is zero when the text
// is not one.
sockaddr_in V4Address(const char* text, uint16_t port = 0);
sockaddr_in6 V6Address(const char* text, uint16_t port = 0);

}  // namespace test_support
