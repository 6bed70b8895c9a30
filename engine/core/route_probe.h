#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/base/phone_id.h"
#include "engine/transport/transport_listener.h"
#include "platform/socket.h"

class Transport;

// A second connection to a phone that streams over the network, opened over its USB route to
// learn whether that route works before the stream is moved there: the route has proved
// itself once the phone's Hello arrives. Nothing received reaches a camera instance.
// Created, polled and destroyed on one camera instance's worker thread.
class RouteProbe : public TransportListener {
 public:
  enum Outcome { kPending, kProved, kFailed };

  RouteProbe() = default;
  ~RouteProbe();  // Destroys the connection (joining its thread).

  RouteProbe(const RouteProbe&) = delete;
  RouteProbe& operator=(const RouteProbe&) = delete;

  // A multiplexer tunnel to `handle`'s stream port, or a TCP connection to `address`. False
  // when the connection could not even be started.
  bool OpenTunnel(const PhoneId& id, uint32_t handle);
  bool Connect(const PhoneId& id, const sockaddr* address);

  Outcome outcome() const { return outcome_.load(); }

  // TransportListener (connection thread)
  void OnFirstMessage(Transport* transport) override;
  void OnFailed(Transport* transport) override;
  void OnClosed(Transport* transport) override;
  void OnMessage(Transport* transport, const uint8_t* message, size_t length) override;

 private:
  void Settle(Outcome outcome);

  std::atomic<Outcome> outcome_{kPending};
  std::unique_ptr<Transport> transport_;
};
