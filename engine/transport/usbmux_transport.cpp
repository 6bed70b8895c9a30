#include "engine/transport/usbmux_transport.h"

#include <algorithm>
#include <cerrno>

#include <string>

#include <usbmuxd.h>

#include "engine/base/diagnostic_log.h"
#include "engine/base/message_protocol.h"
#include "engine/transport/usbmux_device_list.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread_name.h"

namespace {

constexpr double kIdleLimitSeconds = 5.0;
constexpr unsigned kReceiveTimeoutMs = 100;
constexpr int kSendPollMs = 100;
constexpr double kSendWaitLimitSeconds = 4.0;

}  // namespace

UsbmuxTransport::UsbmuxTransport(TransportListener* listener, platform::Clock& clock)
    : listener_(listener), clock_(&clock) {}

UsbmuxTransport::~UsbmuxTransport() {
  Abort();
  if (thread_.joinable()) thread_.join();
  CloseTunnel();
}

bool UsbmuxTransport::OpenTunnel(const PhoneId& id, uint32_t device_handle) {
  if (thread_.joinable() || connection_ >= 0) return false;
  phone_id_ = id;
  device_handle_ = device_handle;
  const int s = usbmuxd_connect(device_handle, kStreamPort);
  if (s < 0) return false;
  // Sends wait for room themselves, so that a stop or their time limit can end the wait.
  if (!platform::SetNonBlocking(s)) {
    platform::CloseSocket(s);
    return false;
  }
  usb_flag_ = UsbmuxDeviceList::Get().IsOverUsb(device_handle);
  std::lock_guard<std::mutex> senders(send_lock_);
  std::lock_guard<std::mutex> hold(socket_lock_);
  connection_ = s;
  return true;
}

bool UsbmuxTransport::Start() {
  if (thread_.joinable() || connection_ < 0) return false;
  running_ = true;
  try {
    thread_ = std::thread(&UsbmuxTransport::ReceiveLoop, this);
  } catch (...) {
    running_ = false;
    CloseTunnel();
    return false;
  }
  return true;
}

void UsbmuxTransport::Abort() {
  // Not running first: the loop then ends without a report.
  running_ = false;
  ShutDownTunnel();
}

void UsbmuxTransport::ShutDownTunnel() {
  std::lock_guard<std::mutex> hold(socket_lock_);
  if (connection_ >= 0) platform::ShutdownSocket(connection_);
}

void UsbmuxTransport::CloseTunnel() {
  // After the senders: none may use the number once it is closed.
  std::lock_guard<std::mutex> senders(send_lock_);
  std::lock_guard<std::mutex> hold(socket_lock_);
  if (connection_ >= 0) platform::CloseSocket(connection_);
  connection_ = -1;
}

void UsbmuxTransport::ReceiveLoop() {
  platform::NameCurrentThread("zelvo-usbmux");
  const int s = connection_;  // fixed for the life of the loop; closed only at its end
  MessageCutter& cutter = cutter_;
  double last_message = clock_->Now();
  bool first = true;
  const bool allocated = cutter.Allocate();
  if (!allocated && running_) listener_->OnClosed(this);

  while (allocated && running_) {
    if (send_failed_ || clock_->Now() - last_message > kIdleLimitSeconds) {
      listener_->OnClosed(this);
      break;
    }
    if (cutter.Oversized()) {
      RecordDiagnostic("ub." + std::to_string(cutter.announced_length()) + "." +
                           std::to_string(cutter.type()),
                       302);
      listener_->OnClosed(this);
      break;
    }
    if (const size_t wanted = cutter.Wanted()) {
      uint32_t got = 0;
      const int r = usbmuxd_recv_timeout(s, reinterpret_cast<char*>(cutter.WritePointer()),
                                         static_cast<uint32_t>(wanted), &got, kReceiveTimeoutMs);
      if (r == -ECONNRESET) {
        if (running_) listener_->OnClosed(this);
        break;
      }
      // A time-out (-ETIMEDOUT here, a zero count elsewhere) and other errors receive nothing.
      if (r != 0) continue;
      cutter.Received(got);
    }
    if (!cutter.HasMessage() || !running_) continue;
    if (first) {
      first = false;
      listener_->OnFirstMessage(this);
    }
    listener_->OnMessage(this, cutter.data(), cutter.held());
    cutter.Consume();
    last_message = clock_->Now();
  }

  // A send still waiting for room ends at once; the descriptor is closed once it has.
  ShutDownTunnel();
  CloseTunnel();
  running_ = false;
  UsbmuxDeviceList::Get().AppendRemovedHandle(device_handle_);
}

bool UsbmuxTransport::Send(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> hold(send_lock_);
  if (connection_ < 0 || !running_ || send_failed_) return false;
  size_t sent = 0;
  const double deadline = clock_->Now() + kSendWaitLimitSeconds;
  while (sent < length) {
    const ptrdiff_t r = platform::SendSome(connection_, bytes + sent, length - sent);
    if (r > 0) {
      sent += std::min(static_cast<size_t>(r), length - sent);
      continue;
    }
    const int error = r < 0 ? platform::LastSocketError() : 0;
    if (r < 0 && platform::IsInterrupted(error)) continue;
    if ((r == 0 || platform::IsWouldBlock(error)) && running_ &&
        clock_->Now() < deadline) {
      // The tunnel is full: wait until the phone takes more, but not for ever.
      platform::PollSocket(connection_, platform::kWritable, kSendPollMs);
      continue;
    }
    break;
  }
  if (sent == length) return true;
  // Out of time, stopped or broken, perhaps within a message: the tunnel cannot carry another
  // one, and nobody may wait on this phone again.
  send_failed_ = true;
  ShutDownTunnel();
  return false;
}
