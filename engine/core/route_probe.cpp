#include "engine/core/route_probe.h"

#include "engine/base/message_protocol.h"
#include "engine/transport/tcp_transport.h"
#include "engine/transport/usbmux_transport.h"

namespace {
// A phone says Hello as soon as it accepts a connection; one that stays silent this long is
// not reached through this route.
constexpr double kProbeIdleSeconds = 10.0;
}  // namespace

RouteProbe::~RouteProbe() { transport_.reset(); }

bool RouteProbe::OpenTunnel(const PhoneId& id, uint32_t handle) {
  auto tunnel = std::make_unique<UsbmuxTransport>(this);
  UsbmuxTransport* transport = tunnel.get();
  transport_ = std::move(tunnel);
  return transport->Connect(id, handle);
}

bool RouteProbe::Connect(const PhoneId& id, const sockaddr* address) {
  auto connection = std::make_unique<TcpTransport>(this, kProbeIdleSeconds);
  TcpTransport* transport = connection.get();
  transport_ = std::move(connection);
  return transport->Connect(address, &id);
}

void RouteProbe::OnFirstMessage(Transport* /*transport*/) {}

void RouteProbe::OnFailed(Transport* /*transport*/) { Settle(kFailed); }

void RouteProbe::OnClosed(Transport* /*transport*/) { Settle(kFailed); }

void RouteProbe::OnMessage(Transport* /*transport*/, const uint8_t* message, size_t length) {
  if (length >= 4 && msg::HeaderType(message) == msg::kHello) Settle(kProved);
}

// The first outcome stands: the end of a connection that said Hello is no failure.
void RouteProbe::Settle(Outcome outcome) {
  Outcome pending = kPending;
  outcome_.compare_exchange_strong(pending, outcome);
}
