#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/transport/message_cutter.h"
#include "engine/transport/transport.h"
#include "engine/transport/transport_listener.h"
#include "platform/clock.h"

// A transport over a USB multiplexer tunnel to the phone app's stream port. The receive loop
// cuts the stream into whole messages (at most 5,000,000 bytes); five seconds without one end
// it. Every end that the destructor or Abort did not ask for is reported as OnClosed, and the
// device's handle is queued as lost so the watcher probes the phone again.
//
// A phone that stops reading fills the tunnel: a send waits for room up to 4 s, and one that
// runs out of time ends the connection, so that no sender waits on that phone again.
class UsbmuxTransport : public Transport {
 public:
  static constexpr uint16_t kStreamPort = 4699;

  // `clock` times the idle limit and the send wait.
  explicit UsbmuxTransport(TransportListener* listener,
                           platform::Clock& clock = platform::SystemClock());
  ~UsbmuxTransport() override;  // Aborts and joins the connection thread.

  UsbmuxTransport(const UsbmuxTransport&) = delete;
  UsbmuxTransport& operator=(const UsbmuxTransport&) = delete;

  // Opens the tunnel to `device_handle`'s stream port and starts the receive loop.
  bool Connect(const PhoneId& id, uint32_t device_handle) {
    return OpenTunnel(id, device_handle) && Start();
  }
  // The two halves of Connect, for a caller that records the attempt in between.
  bool OpenTunnel(const PhoneId& id, uint32_t device_handle);
  bool Start();

  // One message, whole, under the send lock so messages from several threads never interleave.
  bool Send(const uint8_t* bytes, size_t length) override;
  using Transport::Send;
  void Close() override {}
  void Abort() override;

  uint32_t device_handle() const { return device_handle_; }

 private:
  void ReceiveLoop();
  // Wakes every wait on the tunnel; the descriptor stays open until the loop's end.
  void ShutDownTunnel();
  void CloseTunnel();

  TransportListener* listener_;
  platform::Clock* clock_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  // A send ran out of time or broke off within a message: the connection is over.
  std::atomic<bool> send_failed_{false};
  // Held across a whole send, so that senders take turns; the final close takes it too.
  std::mutex send_lock_;
  std::mutex socket_lock_;  // short: connection_ for Abort, a failed send and the close
  int connection_ = -1;
  uint32_t device_handle_ = 0;
  MessageCutter cutter_;  // connection thread only
};
