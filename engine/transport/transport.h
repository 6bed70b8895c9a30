#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/base/phone_id.h"
#include "platform/socket.h"

// One connection to one phone, carrying framed phone messages both ways.
// Shared by TcpTransport and the USB multiplexer transport.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one whole framed message (header included). True when every byte went out.
  virtual bool Send(const uint8_t* bytes, size_t length) = 0;
  virtual void Close() = 0;
  // Ends the connection without reporting it: sends under way or to come fail at once. The
  // owner calls it before destroying the transport, so that no sender keeps teardown waiting.
  virtual void Abort() {}

  template <size_t N>
  bool Send(const std::array<uint8_t, N>& message) {
    return Send(message.data(), N);
  }

  const PhoneId& phone_id() const { return phone_id_; }
  bool usb_flag() const { return usb_flag_; }
  // IPv4 (16 meaningful bytes) or IPv6 (28) address of the peer; family 0 when unknown.
  const sockaddr_storage& peer_address() const { return peer_address_; }

 protected:
  Transport() { std::memset(&peer_address_, 0, sizeof peer_address_); }

  PhoneId phone_id_;
  bool usb_flag_ = false;
  sockaddr_storage peer_address_;
};
