/*
 * Plays the phone side of the USB tests inside the test process. Bytes built by Announcement are
 * queued on a PortDouble, whose own thread sends them to whoever connects; what a watcher then
 * reports is logged as text lines that a test waits for or counts. The test thread and the accept
 * thread share the greetings and the kept sockets under one mutex.
 */
#include "tests/usb/usb_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace usbtest {

// The last byte is fixed, so even Id(0) is not an all-zero id.
PhoneId Id(uint8_t n) {
  uint8_t bytes[16] = {n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5A};
  return PhoneId::FromBytes(bytes);
}

std::vector<uint8_t> Announcement(const PhoneId& id, uint16_t kind, const char* name,
                                  size_t length) {
  std::vector<uint8_t> m(length, 0);
  // A short length yields a cut-off message, not a smaller valid one: with 100, the header still
  // says 280. The inner call uses the default 280, so it recurses only once.
  if (length < 280) {
    std::vector<uint8_t> full = Announcement(id, kind, name);
    std::copy(full.begin(), full.begin() + static_cast<long>(length), m.begin());
    return m;
  }
  // The length fills the low bits and 1 the top byte: 280 gives 0x01000118.
  const uint32_t header = static_cast<uint32_t>(length) | (1u << 24);
  std::memcpy(m.data(), &header, 4);
  std::memcpy(m.data() + 4, id.bytes, 16);
  m[20] = static_cast<uint8_t>(kind);
  m[21] = static_cast<uint8_t>(kind >> 8);
  // At most 255 bytes land at 24 to 278, so byte 279 stays zero and ends even the longest name.
  std::strncpy(reinterpret_cast<char*>(m.data() + 24), name, 255);
  return m;
}

PortDouble::PortDouble(uint16_t port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t size;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    size = sizeof *a;
  }
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if (::bind(fd_, address, size) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ::getsockname(fd_, address, &size);
  // The port sits at the same place in both address layouts.
  port_ = ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Started last, since the loop reads fd_; clients connecting earlier wait in the listen backlog.
  thread_ = std::thread(&PortDouble::AcceptLoop, this);
}

PortDouble::~PortDouble() {
  // The thread must be joined before its socket closes, and after the join kept_ needs no lock.
  running_ = false;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  for (int c : kept_) ::close(c);
}

void PortDouble::SetGreetings(std::vector<std::vector<uint8_t>> greetings, bool keep_open) {
  std::lock_guard<std::mutex> hold(lock_);
  greetings_ = std::move(greetings);
  keep_open_ = keep_open;
}

void PortDouble::AcceptLoop() {
  size_t next = 0;
  while (running_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the destructor waits for the loop to notice running_.
    if (::poll(&p, 1, 50) != 1) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> hold(lock_);
    if (!greetings_.empty()) {
      // Two greetings go out as 0, 1, 1, and so on. The index is not reset by SetGreetings, so a
      // later list continues from the count reached.
      const std::vector<uint8_t>& g = greetings_[std::min(next++, greetings_.size() - 1)];
      // MSG_NOSIGNAL keeps a peer that has already hung up from killing the test process with
      // SIGPIPE.
      if (!g.empty()) (void)!::send(c, g.data(), g.size(), MSG_NOSIGNAL);
    }
    if (keep_open_) {
      kept_.push_back(c);
    } else {
      ::close(c);
    }
    ++connections_;
  }
}

// The socket stays in kept_ and is closed by the destructor, so callers must not close it; a
// repeated call can return the same one.
int PortDouble::WaitConnection(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!kept_.empty()) return kept_.back();
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return -1;
}

void RecordingListener::OnAdbPhoneFound(const PhoneId& id, uint16_t kind, const char* name,
                                        uint16_t port) {
  log_.Append("adb-found " + id.IdText() + " " + std::to_string(kind) + " " + name + " " +
              std::to_string(port));
}

void RecordingListener::OnAdbPhoneLost(const PhoneId& id) {
  log_.Append("adb-lost " + id.IdText());
}

void RecordingListener::OnIosPhoneFound(const PhoneId& id, uint16_t kind, uint32_t handle,
                                        bool over_usb, const char* name) {
  log_.Append("ios-found " + id.IdText() + " " + std::to_string(kind) + " " +
              std::to_string(handle) + (over_usb ? " USB" : " NET") + name);
}

void RecordingListener::OnIosDeviceLost(uint32_t handle) {
  log_.Append("ios-lost " + std::to_string(handle));
}

bool RecordingListener::Expect(const std::string& line, size_t* cursor, milliseconds timeout) {
  return log_.Wait([&](const std::string& l) { return l == line; }, timeout, cursor).has_value();
}

// Counts over the whole log, whatever cursor Expect has reached.
size_t RecordingListener::Count(const std::string& line) const {
  size_t n = 0;
  for (const std::string& l : const_cast<e2e::LineLog&>(log_).Lines()) n += l == line;
  return n;
}

// A file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary);
    out << text;
  }
  // Renaming after the stream has closed lets a concurrent reader see the old text or the new,
  // never a partial write.
  std::rename(temp.c_str(), path.c_str());
}

}  // namespace usbtest
