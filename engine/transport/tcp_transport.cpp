#include "engine/transport/tcp_transport.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/base/diagnostic_log.h"
#include "engine/base/message_protocol.h"
#include "platform/clock.h"
#include "platform/receive_wait.h"
#include "platform/thread_name.h"

namespace {

constexpr int kConnectLimitMs = 4000;
constexpr int kSendWaitLimitMs = 4000;
constexpr int kPollPeriodMs = 100;
constexpr size_t kHeaderLength = 4;
constexpr size_t kReceiveBufferLength = msg::kMaxMessageLength;

// Type byte of the most recent message handed to any TcpTransport's Send; diagnostics only.
std::atomic<uint8_t> g_last_sent_type{0};

// Waits up to limit_ms for `events`, in slices of one poll period so that `stopped` is
// noticed quickly. >0 ready, 0 time-out or stopped, <0 poll error.
template <typename Stopped>
int WaitReady(platform::Clock& clock, platform::SocketHandle s, short events, int limit_ms,
              Stopped stopped) {
  const double deadline = clock.Now() + limit_ms / 1000.0;
  for (;;) {
    if (stopped()) return 0;
    const double left_ms = (deadline - clock.Now()) * 1000.0;
    if (left_ms <= 0) return 0;
    const int slice = std::min(kPollPeriodMs, static_cast<int>(left_ms) + 1);
    const int r = platform::PollSocket(s, events, slice);
    if (r < 0 && platform::IsInterrupted(platform::LastSocketError())) continue;
    if (r != 0) return r;
  }
}

}  // namespace

TcpTransport::TcpTransport(TransportListener* listener, double idle_timeout_seconds,
                           platform::Clock& clock)
    : listener_(listener), idle_timeout_(idle_timeout_seconds), clock_(&clock) {}

TcpTransport::~TcpTransport() {
  Abort();
  if (thread_.joinable()) thread_.join();
}

bool TcpTransport::Connect(const sockaddr* address, const PhoneId* id) {
  // A transport carries one connection only; a second Connect must not touch the address or
  // id the running connection thread reads.
  if (socket_ != platform::kInvalidSocket || thread_.joinable()) return false;

  std::memcpy(&peer_address_, address, platform::AddressLength(address));
  if (id != nullptr) phone_id_ = *id;

  const platform::SocketHandle s = platform::OpenStreamSocket(address->sa_family);
  if (s == platform::kInvalidSocket) {
    RecordDiagnostic("so", 104);
    return false;
  }
  if (!platform::SetNoDelay(s) || !platform::SetNonBlocking(s)) {
    RecordDiagnostic("so", 109);
    platform::CloseSocket(s);
    return false;
  }

  connection_socket_ = s;
  socket_ = s;
  // Nothing can be sent until the TCP connect completes; the connection thread clears this.
  send_failed_ = true;
  running_ = true;
  try {
    thread_ = std::thread(&TcpTransport::ConnectionThread, this);
  } catch (...) {  // no thread to be had, or no memory for one
    running_ = false;
    socket_ = platform::kInvalidSocket;
    connection_socket_ = platform::kInvalidSocket;
    platform::CloseSocket(s);
    return false;
  }
  return true;
}

void TcpTransport::ConnectionThread() {
  platform::NameCurrentThread("zelvo-tcp");
  const platform::SocketHandle s = connection_socket_;
  const sockaddr* peer = reinterpret_cast<const sockaddr*>(&peer_address_);

  bool connected = platform::ConnectSocket(s, peer) == 0;
  if (!connected) {
    const int error = platform::LastSocketError();
    if (platform::IsWouldBlock(error) || platform::IsInterrupted(error)) {
      auto stopped = [this] { return !running_ || socket_ == platform::kInvalidSocket; };
      if (WaitReady(*clock_, s, platform::kWritable, kConnectLimitMs, stopped) > 0 && !stopped()) {
        connected = platform::PendingSocketError(s) == 0;
      }
    }
  }

  bool failed = !connected;
  if (connected) {
    send_failed_ = false;
    failed = ReceiveLoop() == LoopResult::kFailed;
  }

  if (running_) {
    if (failed) {
      listener_->OnFailed(this);
    } else {
      listener_->OnClosed(this);
    }
  }

  // A send still under way would use the number after the close: shut the socket down so
  // that it ends, and close once it has.
  {
    std::lock_guard<std::mutex> lock(socket_lock_);
    platform::ShutdownSocket(s);
  }
  {
    std::lock_guard<std::mutex> senders(send_lock_);
    std::lock_guard<std::mutex> lock(socket_lock_);
    platform::CloseSocket(s);
    socket_ = platform::kInvalidSocket;
  }
  running_ = false;
}

TcpTransport::LoopResult TcpTransport::ReceiveLoop() {
  const platform::SocketHandle s = connection_socket_;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReceiveBufferLength]);
  if (!buffer) return LoopResult::kFailed;
  // Ends with this loop, before the connection thread closes the socket.
  platform::ReceiveWait receive_wait(s);

  // The buffer holds `held` bytes from `start` on: the message under way first, then whatever
  // of the next ones the same receive brought. One receive takes all that has come, so a whole
  // message costs one wait and one receive (under Wine each is a round trip through its server).
  size_t start = 0;
  size_t held = 0;
  double last_message_time = clock_->Now();
  bool first = true;
  uint32_t previous_length = 0;
  uint32_t previous_type = 0;

  for (;;) {
    if (!running_ || socket_ == platform::kInvalidSocket) return LoopResult::kEnded;
    if (send_failed_) return LoopResult::kFailed;
    if (idle_timeout_ > 0 && clock_->Now() - last_message_time > idle_timeout_) {
      return LoopResult::kEnded;
    }

    const uint8_t* message = buffer.get() + start;
    const size_t wanted = held < kHeaderLength ? kHeaderLength : msg::HeaderLength(message);
    if (wanted > kReceiveBufferLength) {
      RecordFormattedDiagnostic(210, "so.%zu.%u-L%u-i%zu.%u.%u", wanted,
                                static_cast<unsigned>(msg::HeaderType(message)),
                                static_cast<unsigned>(g_last_sent_type.load()), held,
                                previous_length, previous_type);
      return LoopResult::kFailed;
    }

    if (held < wanted) {
      // The whole message must fit behind its start: move what there is of it to the front.
      if (start + wanted > kReceiveBufferLength) {
        std::memmove(buffer.get(), message, held);
        start = 0;
      }
      const int ready = receive_wait.Wait(kPollPeriodMs);
      if (ready < 0) {
        const int error = platform::LastSocketError();
        // A signal landing in poll is not a connection problem; look again.
        if (platform::IsInterrupted(error)) continue;
        RecordFormattedDiagnostic(218, "so.%d", error);
        return LoopResult::kFailed;
      }
      if (ready == 0) continue;

      const size_t free_from = start + held;
      const ptrdiff_t got =
          platform::ReceiveSome(s, buffer.get() + free_from, kReceiveBufferLength - free_from);
      if (got < 0) {
        const int error = platform::LastSocketError();
        if (platform::IsWouldBlock(error) || platform::IsInterrupted(error)) continue;
        return LoopResult::kEnded;
      }
      if (got == 0) return LoopResult::kEnded;
      held += static_cast<size_t>(got);
      continue;
    }

    if (first) {
      first = false;
      listener_->OnFirstMessage(this);
    }
    const uint32_t length = msg::HeaderLength(message);
    const uint8_t type = msg::HeaderType(message);
    previous_length = length;
    previous_type = type;
    if (length < kHeaderLength) {
      // Such a header can never be consumed, so the stream cannot be resynchronised: deliver
      // the header and end the connection.
      RecordFormattedDiagnostic(238, "so.%u.%u", length, static_cast<unsigned>(type));
      listener_->OnMessage(this, message, kHeaderLength);
      return LoopResult::kFailed;
    }
    listener_->OnMessage(this, message, length);
    held -= length;
    start = held == 0 ? 0 : start + length;
    last_message_time = clock_->Now();
  }
}

bool TcpTransport::Send(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> lock(send_lock_);
  const platform::SocketHandle s = socket_;
  if (s == platform::kInvalidSocket || !running_ || send_failed_) return false;
  if (length >= kHeaderLength) g_last_sent_type = msg::HeaderType(bytes);

  size_t sent = 0;
  while (sent < length && running_) {
    const size_t remaining = length - sent;
    const ptrdiff_t r = platform::SendSome(s, bytes + sent, remaining);
    if (r < 0) {
      const int error = platform::LastSocketError();
      if (platform::IsInterrupted(error)) continue;
      auto stopped = [this] { return !running_.load(); };
      if (platform::IsWouldBlock(error) && WaitReady(*clock_, s, platform::kWritable, kSendWaitLimitMs, stopped) > 0) {
        continue;
      }
      send_failed_ = true;
      return false;
    }
    if (r == 0) {
      RecordDiagnostic("so", 159);
      platform::SleepMilliseconds(100);
      continue;
    }
    if (static_cast<size_t>(r) > remaining) {
      RecordDiagnostic("so", 165);
      send_failed_ = true;
      return false;
    }
    sent += static_cast<size_t>(r);
  }
  return sent == length;
}

void TcpTransport::Close() {
  std::lock_guard<std::mutex> lock(socket_lock_);
  const platform::SocketHandle s = socket_;
  if (s == platform::kInvalidSocket) return;
  // Wakes the connection thread; it closes the descriptor itself when it ends.
  platform::ShutdownSocket(s);
  socket_ = platform::kInvalidSocket;
}

void TcpTransport::Abort() {
  // Not running first: the connection thread then ends without a report.
  running_ = false;
  Close();
}
