#include "engine/transport/usbmux_transport.h"

#include <algorithm>
#include <cerrno>

#include <new>
#include <string>
#include <system_error>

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
constexpr double kSendWaitLimitSeconds = 4.0;

}  // namespace

UsbmuxTransport::UsbmuxTransport(TransportListener* listener) : listener_(listener) {}

UsbmuxTransport::~UsbmuxTransport() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  CloseTunnel();
}

bool UsbmuxTransport::OpenTunnel(const PhoneId& id, uint32_t device_handle) {
  if (thread_.joinable() || connection_ >= 0) return false;
  phone_id_ = id;
  device_handle_ = device_handle;
  const int s = usbmuxd_connect(device_handle, kStreamPort);
  if (s < 0) return false;
  usb_flag_ = UsbmuxDeviceList::Get().IsOverUsb(device_handle);
  std::lock_guard<std::mutex> hold(send_lock_);
  connection_ = s;
  return true;
}

bool UsbmuxTransport::Start() {
  if (thread_.joinable() || connection_ < 0) return false;
  running_ = true;
  try {
    thread_ = std::thread(&UsbmuxTransport::ReceiveLoop, this);
  } catch (const std::system_error&) {
    running_ = false;
    CloseTunnel();
    return false;
  }
  return true;
}

void UsbmuxTransport::CloseTunnel() {
  std::lock_guard<std::mutex> hold(send_lock_);
  if (connection_ >= 0) platform::CloseSocket(connection_);
  connection_ = -1;
}

void UsbmuxTransport::ReceiveLoop() {
  platform::NameCurrentThread("zelvo-usbmux");
  const int s = connection_;  // fixed for the life of the loop; closed only at its end
  MessageCutter& cutter = cutter_;
  double last_message = MonotonicSeconds();
  bool first = true;
  const bool allocated = cutter.Allocate();
  if (!allocated && running_) listener_->OnClosed(this);

  while (allocated && running_) {
    if (MonotonicSeconds() - last_message > kIdleLimitSeconds) {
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
        listener_->OnClosed(this);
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
    last_message = MonotonicSeconds();
  }

  CloseTunnel();
  running_ = false;
  UsbmuxDeviceList::Get().AppendRemovedHandle(device_handle_);
}

bool UsbmuxTransport::Send(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> hold(send_lock_);
  if (connection_ < 0 || !running_) return false;
  // The library hands each call to one send(); a short one is continued rather than leaving
  // half a message on the tunnel.
  size_t sent = 0;
  const double deadline = MonotonicSeconds() + kSendWaitLimitSeconds;
  while (sent < length) {
    uint32_t count = 0;
    const int r = usbmuxd_send(connection_, reinterpret_cast<const char*>(bytes + sent),
                               static_cast<uint32_t>(length - sent), &count);
    if (r == -EAGAIN || r == -EWOULDBLOCK || r == -EINTR || (r == 0 && count == 0)) {
      // The tunnel is full: wait until the phone takes more, but not for ever.
      if (!running_ || MonotonicSeconds() > deadline) return false;
      platform::PollSocket(connection_, platform::kWritable, kReceiveTimeoutMs);
      continue;
    }
    if (r != 0) return false;
    sent += std::min<size_t>(count, length - sent);
  }
  return true;
}
