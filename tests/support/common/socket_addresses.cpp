#include "tests/support/socket_addresses.h"

// inet_pton: Winsock declares it in the header platform/socket.h includes.
#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace test_support {

sockaddr_in V4Address(const char* text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

sockaddr_in6 V6Address(const char* text, uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  a.sin6_port = htons(port);
  return a;
}

}  // namespace test_support
