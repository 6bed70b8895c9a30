#pragma once
// Phone connections without a socket: one that drops what is sent through it, and one that
// keeps it for the test to read.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/base/message_protocol.h"
#include "engine/transport/transport.h"
#include "platform/socket.h"

namespace test_support {

// Sends go nowhere; the phone id, USB flag and peer address are what the test sets.
class NullTransport : public Transport {
 public:
  NullTransport() = default;
  explicit NullTransport(const PhoneId& id, bool usb = false, const sockaddr* peer = nullptr) {
    phone_id_ = id;
    usb_flag_ = usb;
    if (peer != nullptr) std::memcpy(&peer_address_, peer, platform::AddressLength(peer));
  }
  bool Send(const uint8_t*, size_t) override { return true; }
  using Transport::Send;
  void Close() override {}
};

// Keeps every message sent through it, in order. Sends may come from any thread.
class RecordingTransport : public NullTransport {
 public:
  using NullTransport::NullTransport;

  bool Send(const uint8_t* bytes, size_t length) override {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.emplace_back(bytes, bytes + length);
    return true;
  }
  using Transport::Send;

  std::vector<std::vector<uint8_t>> sent() const {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
  }
  // Messages of one type, in sending order.
  std::vector<std::vector<uint8_t>> sent_of_type(uint8_t type) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : sent_) {
      if (m.size() >= 4 && msg::HeaderType(m.data()) == type) out.push_back(m);
    }
    return out;
  }
  void clear_sent() {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<uint8_t>> sent_;
};

}  // namespace test_support
