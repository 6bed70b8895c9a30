#pragma once

#include <cstddef>
#include <cstdint>

class Transport;

// Everything a transport reports, all on its connection thread. For every connection thread
// exactly one of OnFailed / OnClosed is reported, unless the transport is being destroyed.
class TransportListener {
 public:
  // Once per connection, just before the first whole message is delivered.
  virtual void OnFirstMessage(Transport* transport) = 0;
  // The connection failed to open, or the receive loop ended with an error.
  virtual void OnFailed(Transport* transport) = 0;
  // The receive loop ended without an error (peer closed, receive error, idle time-out, Close).
  virtual void OnClosed(Transport* transport) = 0;
  // One whole message, header first. `length` is the number of bytes held for it, which is the
  // header's length except for a malformed header shorter than 4. Valid only during the call.
  virtual void OnMessage(Transport* transport, const uint8_t* message, size_t length) = 0;

 protected:
  ~TransportListener() = default;
};
