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

namespace {

constexpr size_t kHeaderLength = 4;
constexpr size_t kBufferLength = msg::kMaxMessageLength;
constexpr double kIdleLimitSeconds = 5.0;
constexpr unsigned kReceiveTimeoutMs = 100;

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
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBufferLength]);
  const int s = connection_;  // fixed for the life of the loop; closed only at its end
  size_t held = 0;
  double last_message = MonotonicSeconds();
  bool first = true;
  if (!buffer && running_) listener_->OnClosed(this);

  while (buffer && running_) {
    if (MonotonicSeconds() - last_message > kIdleLimitSeconds) {
      listener_->OnClosed(this);
      break;
    }
    const size_t wanted = held < kHeaderLength ? kHeaderLength : msg::HeaderLength(buffer.get());
    if (wanted > kBufferLength) {
      RecordDiagnostic("ub." + std::to_string(wanted) + "." +
                           std::to_string(msg::HeaderType(buffer.get())),
                       302);
      listener_->OnClosed(this);
      break;
    }
    if (wanted > held) {
      uint32_t got = 0;
      const int r = usbmuxd_recv_timeout(s, reinterpret_cast<char*>(buffer.get() + held),
                                         static_cast<uint32_t>(wanted - held), &got,
                                         kReceiveTimeoutMs);
      if (r == -ECONNRESET) {
        listener_->OnClosed(this);
        break;
      }
      // A time-out (-ETIMEDOUT here, a zero count elsewhere) and other errors receive nothing.
      if (r != 0) continue;
      held += std::min<size_t>(got, wanted - held);
    }
    if (held < kHeaderLength) continue;
    const size_t length = msg::HeaderLength(buffer.get());
    if (held < length || !running_) continue;
    if (first) {
      first = false;
      listener_->OnFirstMessage(this);
    }
    listener_->OnMessage(this, buffer.get(), held);
    held = 0;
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
  while (sent < length) {
    uint32_t count = 0;
    const int r = usbmuxd_send(connection_, reinterpret_cast<const char*>(bytes + sent),
                               static_cast<uint32_t>(length - sent), &count);
    if (r != 0 || count == 0) return false;
    sent += std::min<size_t>(count, length - sent);
  }
  return true;
}
