// Feeds arbitrary bytes to the phone message dispatcher: most inputs as one message handed
// straight to OnMessage in a buffer of exactly their size, some as the Opus payload of an
// AudioData message, some as a byte stream that a real TcpTransport cuts into messages over a
// loopback connection.

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/message_protocol.h"
#include "engine/core/phone_registry.h"
#include "engine/core/phone_session.h"
#include "engine/transport/tcp_transport.h"
#include "engine/transport/transport.h"

namespace {

class NullTransport : public Transport {
 public:
  explicit NullTransport(const PhoneId& id) { phone_id_ = id; }
  bool Send(const uint8_t* bytes, size_t length) override {
    // Touch every byte so that a reply built past its buffer shows up.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return true;
  }
  void Close() override {}
};

// A session without camera parts; it notes when a connection has ended.
class FuzzSession : public PhoneSession {
 public:
  FuzzSession() : PhoneSession(1) {}

  void ReportStatus(const PhoneId&, int32_t) override {}
  void StreamStopped() override {}
  uint64_t LookupPasscodeHash(const PhoneId&) override { return 0x0123456789ABCDEFULL; }
  void OnNameList(const char* text, uint32_t) override { (void)std::strlen(text); }
  void OnVideoData(const uint8_t* payload, uint32_t length, FrameTag) override {
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
  }
  void PushPcm(const int16_t* samples, uint32_t byte_count) override {
    volatile int16_t sum = 0;
    for (uint32_t i = 0; i < byte_count / 2; ++i) sum = static_cast<int16_t>(sum + samples[i]);
  }
  void OnFailed(Transport*) override { Ended(); }
  void OnClosed(Transport*) override { Ended(); }

  void ResetEnded() {
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = false;
  }
  bool WaitEnded() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return ended_; });
  }

 private:
  void Ended() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
};

PhoneId FuzzPhoneId() {
  PhoneId id;
  id.bytes[0] = 0x42;
  id.bytes[15] = 0x42;
  return id;
}

// The phone the messages come from must be known, so that state changes reach a record.
void EnsurePhoneRecord() {
  PhoneRegistry& registry = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(registry.lock());
  PhoneRecord* r = registry.FindLocked(FuzzPhoneId());
  if (r == nullptr) r = registry.AppendLocked(FuzzPhoneId());
  r->ipv4_route.sin_family = AF_INET;
}

struct LoopbackListener {
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 8);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  }
  int fd = -1;
  sockaddr_in address{};
};

FuzzSession* g_session = nullptr;
LoopbackListener* g_listener = nullptr;

void DeliverDirectly(const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(data, data + size);  // exactly the input's size
  NullTransport transport(FuzzPhoneId());
  g_session->OnMessage(&transport, message.data(), message.size());
}

// The input as the payload of an AudioData message, so Opus sees arbitrary packets often.
void DeliverAudioData(const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(8 + size);  // exactly the message's size
  msg::WriteHeader(message.data(), static_cast<uint32_t>(message.size() & 0xFFFFFF), msg::kAudioData);
  if (size > 0) std::memcpy(message.data() + 8, data, size);
  NullTransport transport(FuzzPhoneId());
  g_session->OnMessage(&transport, message.data(), message.size());
}

void DeliverAsStream(const uint8_t* data, size_t size) {
  g_session->ResetEnded();
  TcpTransport transport(g_session, 0.0);
  const PhoneId id = FuzzPhoneId();
  if (!transport.Connect(reinterpret_cast<const sockaddr*>(&g_listener->address), &id)) return;
  pollfd p{g_listener->fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) abort();
  const int peer = ::accept4(g_listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) abort();
  size_t sent = 0;
  while (sent < size) {
    const ssize_t r = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL);
    if (r <= 0) break;
    sent += static_cast<size_t>(r);
  }
  ::shutdown(peer, SHUT_WR);
  if (!g_session->WaitEnded()) abort();  // a connection that never ends is a fault
  ::close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Diagnostics land in the settings store; keep them out of the user's own.
  if (std::getenv("XDG_CONFIG_HOME") == nullptr) {
    static char folder[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (::mkdtemp(folder) != nullptr) ::setenv("XDG_CONFIG_HOME", folder, 1);
  }
  g_session = new FuzzSession();
  g_listener = new LoopbackListener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  EnsurePhoneRecord();
  // One input in eight goes through the transport: it is far slower than a direct call.
  if ((data[0] & 7) == 0) {
    DeliverAsStream(data + 1, size - 1);
  } else if ((data[0] & 7) == 1) {
    DeliverAudioData(data + 1, size - 1);
  } else {
    DeliverDirectly(data + 1, size - 1);
  }
  return 0;
}
