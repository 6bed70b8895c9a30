/*
 * Repeats one fixed datagram to an IPv4 and an IPv6 multicast group from a thread of its own.
 * Start opens a socket for each address family it can use and launches Loop, which sends, then
 * sleeps until the interval ends, AnnounceNow asks for an extra round or the destructor clears
 * running_. The mutex guards running_ and now_; the sockets and the payload are settled before the
 * thread starts, so SendOnce reads them without it.
 */
#include "tools/phone_simulator/announcer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {
// Loop's announcing line spells this number out in its format text, so both must change together.
constexpr uint16_t kAnnouncementUdpPort = 4698;
constexpr const char* kGroupV4 = "239.255.188.58";
constexpr const char* kGroupV6 = "ff02::2:d644";
}  // namespace

Announcer::Announcer(const LocalAddresses& local, std::vector<uint8_t> announcement,
                     int interval_ms, LinePrinter* printer)
    : local_(local),
      announcement_(std::move(announcement)),
      interval_ms_(interval_ms),
      printer_(printer) {}

Announcer::~Announcer() {
  {
    // The flag changes under the mutex so that Loop cannot test it, miss the notification and then
    // sleep out a whole interval.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  // The thread may still be in SendOnce, so the sockets are closed only after it has ended.
  if (thread_.joinable()) thread_.join();
  if (v4_fd_ >= 0) close(v4_fd_);
  if (v6_fd_ >= 0) close(v6_fd_);
}

bool Announcer::Start(std::string* error) {
  if (local_.has_v4) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr = local_.v4;
    ip_mreqn mreq{};
    mreq.imr_address = local_.v4;
    mreq.imr_ifindex = int(local_.index);
    int ttl = 1;
    // The chain stops at the first call that fails, so the errno printed below belongs to that
    // call.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) == 0 &&
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0) {
      v4_fd_ = fd;
    } else {
      printer_->Print("note announce-v4-unavailable error=\"%s\"", std::strerror(errno));
      if (fd >= 0) close(fd);
    }
  }
  if (local_.has_v6) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 src{};
    src.sin6_family = AF_INET6;
    src.sin6_addr = local_.v6;
    src.sin6_scope_id = local_.v6_scope;
    int index = int(local_.index);
    int hops = 1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0) {
      v6_fd_ = fd;
    } else {
      printer_->Print("note announce-v6-unavailable error=\"%s\"", std::strerror(errno));
      if (fd >= 0) close(fd);
    }
  }
  if (v4_fd_ < 0 && v6_fd_ < 0) return *error = "no multicast socket could be opened", false;
  running_ = true;
  thread_ = std::thread(&Announcer::Loop, this);
  return true;
}

void Announcer::AnnounceNow() {
  {
    // A request made while Loop is sending stays in now_ and ends the next wait at once; several
    // such requests give one extra round.
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = true;
  }
  wake_.notify_all();
}

void Announcer::SendOnce() {
  if (v4_fd_ >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAnnouncementUdpPort);
    inet_pton(AF_INET, kGroupV4, &to.sin_addr);
    sendto(v4_fd_, announcement_.data(), announcement_.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
  }
  if (v6_fd_ >= 0) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kAnnouncementUdpPort);
    to.sin6_scope_id = local_.index;
    inet_pton(AF_INET6, kGroupV6, &to.sin6_addr);
    sendto(v6_fd_, announcement_.data(), announcement_.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
  }
}

void Announcer::Loop() {
  bool first = true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    // Sending runs unlocked, so AnnounceNow and the destructor need not wait for the network
    // calls.
    lock.unlock();
    SendOnce();
    if (first) {
      printer_->Print("announcing v4=%s v6=%s port=4698", v4_fd_ >= 0 ? kGroupV4 : "-",
                      v6_fd_ >= 0 ? kGroupV6 : "-");
      first = false;
    }
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(interval_ms_),
                   [&] { return !running_ || now_; });
    now_ = false;
  }
}

}  // namespace sim
