#pragma once

#include <cstdint>

#include "engine/base/phone_id.h"
#include "platform/socket.h"

// Receives phones found on the network (DNS-SD and multicast announcements).
class NetworkPhoneListener {
 public:
  // `address` is a sockaddr_in or sockaddr_in6; `port_be` is the phone's TCP port in network
  // byte order and takes precedence over the port inside `address`. An empty name leaves the
  // recorded name unchanged.
  virtual void OnNetworkPhoneFound(const PhoneId& id, uint16_t kind, const char* name,
                                   const sockaddr* address, uint16_t port_be) = 0;

 protected:
  ~NetworkPhoneListener() = default;
};
