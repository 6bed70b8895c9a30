#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/transport/transport.h"
#include "engine/transport/transport_listener.h"
#include "platform/clock.h"
#include "platform/socket.h"

// A transport over one TCP connection: connect with a 4 s limit, then a receive loop that
// cuts the stream into whole messages (at most 5,000,000 bytes) and hands each to the listener.
class TcpTransport : public Transport {
 public:
  // `clock` times the connect limit, the send wait and the idle time-out.
  TcpTransport(TransportListener* listener, double idle_timeout_seconds,
               platform::Clock& clock = platform::SystemClock());
  ~TcpTransport() override;  // Aborts and joins the connection thread; reports nothing.

  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // `address` is a sockaddr_in or sockaddr_in6 (told apart by its family); `id` may be null.
  // True when the connection thread was started; the outcome arrives through the listener.
  bool Connect(const sockaddr* address, const PhoneId* id);

  bool Send(const uint8_t* bytes, size_t length) override;
  using Transport::Send;
  void Close() override;
  void Abort() override;

 private:
  void ConnectionThread();
  enum class LoopResult { kEnded, kFailed };
  LoopResult ReceiveLoop();

  TransportListener* listener_;
  double idle_timeout_;
  platform::Clock* clock_;
  std::thread thread_;
  // Held across a whole send, so that senders take turns; only this transport's senders and
  // the final close of its socket share it. A stuck send ends when the socket is shut down.
  std::mutex send_lock_;
  std::mutex socket_lock_;  // short: the socket's state for Close, Abort and the final close
  std::atomic<bool> running_{false};
  std::atomic<platform::SocketHandle> socket_{platform::kInvalidSocket};
  std::atomic<bool> send_failed_{false};
  // The descriptor the connection thread works on and closes at its end. Close only shuts it
  // down, so the number is never reused while the thread still polls it.
  platform::SocketHandle connection_socket_ = platform::kInvalidSocket;
};
