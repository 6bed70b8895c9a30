/*
 * Accepts engine connections on the stream port and answers announcement requests on the other,
 * all from one thread that polls the listeners and a wake-up pipe. Start opens the sockets and
 * then launches that thread; each accepted stream socket becomes a PhoneConnection in a list
 * guarded by connections_mutex_. The same thread removes connections that report themselves
 * closed, while WithCurrent lets other threads act on the newest open one.
 */
#include "tools/phone_simulator/phone_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// The brackets keep the port apart from the colons of an IPv6 address, as in [::1]:80.
std::string PeerText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

}  // namespace

PhoneServer::PhoneServer(const SimConfig& config, const LocalAddresses& local,
                         std::vector<uint8_t> announcement, LinePrinter* printer, SimStats* stats)
    : config_(config),
      local_(local),
      announcement_(std::move(announcement)),
      printer_(printer),
      stats_(stats) {}

// The accept thread is woken and joined first, so nothing adds connections or polls the listeners
// while they are torn down. Also works after a failed Start, when the pipe or the thread may not
// exist.
PhoneServer::~PhoneServer() {
  if (wake_pipe_[1] >= 0) {
    char b = 1;
    (void)!write(wake_pipe_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections_.clear();
  }
  for (const Listener& l : listeners_) close(l.fd);
  for (int fd : wake_pipe_)
    if (fd >= 0) close(fd);
}

bool PhoneServer::Listen(int family, const void* address, unsigned scope, uint16_t port,
                         bool stream, std::string* error) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return *error = std::string("socket: ") + std::strerror(errno), false;
  int one = 1;
  // Lets a restarted simulator bind its port while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa{};
  socklen_t len;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, address, sizeof v4->sin_addr);
    len = sizeof *v4;
  } else {
    // Keeps this socket off IPv4, so the separate IPv4 listener can use the same port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    // A link-local address is ambiguous without its interface, which the scope id names.
    v6->sin6_scope_id = scope;
    std::memcpy(&v6->sin6_addr, address, sizeof v6->sin6_addr);
    len = sizeof *v6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(fd, 8) != 0) {
    *error = "listen on " + PeerText(sa) + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  // The destructor closes the sockets listed here, including those opened before a later Listen
  // fails.
  listeners_.push_back({fd, stream});
  printer_->Print("listening %s=%s", stream ? "stream" : "announce", PeerText(sa).c_str());
  return true;
}

bool PhoneServer::Start(std::string* error) {
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) return *error = "pipe failed", false;
  for (bool stream : {true, false}) {
    uint16_t port = stream ? config_.stream_port : config_.announce_port;
    if (local_.has_v4 && !Listen(AF_INET, &local_.v4, 0, port, stream, error)) return false;
    if (local_.has_v6 && !Listen(AF_INET6, &local_.v6, local_.v6_scope, port, stream, error))
      return false;
  }
  // Started last because the accept thread reads listeners_ without a lock; the list must not
  // change from here on.
  thread_ = std::thread(&PhoneServer::AcceptLoop, this);
  return true;
}

bool PhoneServer::WithCurrent(const std::function<void(PhoneConnection&)>& action) {
  // The lock is held during the action so the connection cannot be removed under it. The action
  // must not call WithCurrent again, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if (!(*it)->IsClosed()) {
      action(**it);
      return true;
    }
  }
  return false;
}

void PhoneServer::Accept(const Listener& listener) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (!listener.stream) {
    printer_->Print("announcement-request peer=%s", PeerText(peer).c_str());
    (void)!send(fd, announcement_.data(), announcement_.size(), MSG_NOSIGNAL);
    close(fd);
    return;
  }
  int one = 1;
  // Sends small messages at once instead of letting the system hold them back to merge them.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard<std::mutex> lock(connections_mutex_);
  int id = next_id_++;
  printer_->Print("connected conn=%d peer=%s", id, PeerText(peer).c_str());
  connections_.push_back(
      std::make_unique<PhoneConnection>(id, fd, PeerText(peer), config_, printer_, stats_));
  connections_.back()->Start();
}

void PhoneServer::AcceptLoop() {
  std::vector<pollfd> fds;
  // Entry i matches listeners_[i] and the wake-up pipe comes last; the loop below relies on this
  // order.
  for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({wake_pipe_[0], POLLIN, 0});
  for (;;) {
    // The 100 ms limit makes the clean-up below run even when nobody connects.
    int n = poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    if (fds.back().revents != 0) break;
    for (size_t i = 0; i + 1 < fds.size(); ++i)
      if (fds[i].revents & POLLIN) Accept(listeners_[i]);
    // Connections the engine closed are joined here, outside their own threads.
    std::vector<std::unique_ptr<PhoneConnection>> finished;
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      for (auto& c : connections_)
        if (c->IsClosed()) finished.push_back(std::move(c));
      std::erase(connections_, nullptr);
    }
    // Destroying a connection joins its threads, which can take a while, so it happens after the
    // list's lock is released.
    finished.clear();
  }
}

}  // namespace sim
