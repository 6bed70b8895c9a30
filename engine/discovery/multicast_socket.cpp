#include "engine/discovery/multicast_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/base/diagnostic_log.h"
#include "engine/base/message_protocol.h"
#include "engine/discovery/announcement.h"
#include "platform/adapters.h"

namespace {

constexpr char kGroupV4[] = "239.255.188.58";
constexpr char kGroupV6[] = "FF02:0:0:0:0:0:2:d644";
constexpr int kBindFailedV4 = 119;
constexpr int kBindFailedV6 = 181;
constexpr int kWaitSliceMs = 100;

ip_mreq GroupV4(const sockaddr_in& interface_address) {
  ip_mreq m{};
  inet_pton(AF_INET, kGroupV4, &m.imr_multiaddr);
  m.imr_interface = interface_address.sin_addr;
  return m;
}

ipv6_mreq GroupV6(uint32_t interface_index) {
  ipv6_mreq m{};
  inet_pton(AF_INET6, kGroupV6, &m.ipv6mr_multiaddr);
  m.ipv6mr_interface = interface_index;
  return m;
}

// Waits for a datagram for up to the socket time-out, in short slices so that a stop is seen.
bool WaitReadable(platform::SocketHandle s, const std::atomic<bool>& running) {
  for (int waited = 0; waited < MulticastSocket::kTimeoutMs && running; waited += kWaitSliceMs) {
    int r = platform::PollSocket(s, POLLIN, kWaitSliceMs);
    if (r > 0) return true;
    if (r < 0 && !platform::IsInterrupted(platform::LastSocketError())) return false;
  }
  return false;
}

// One datagram into `buffer`; the length, or -1 for a time-out, an error or a datagram longer
// than the buffer (which the system would otherwise truncate silently).
ssize_t ReceiveDatagram(platform::SocketHandle s, uint8_t* buffer, size_t capacity,
                        sockaddr_storage& sender) {
  iovec part{buffer, capacity};
  msghdr m{};
  m.msg_name = &sender;
  m.msg_namelen = sizeof sender;
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  ssize_t n = recvmsg(s, &m, MSG_DONTWAIT);
  if (n < 0 || (m.msg_flags & MSG_TRUNC)) return -1;
  return n;
}

}  // namespace

bool MulticastSocket::CreateAndBind(int family, int bind_code) {
  socket_ = ::socket(family, SOCK_DGRAM, 0);
  if (socket_ == platform::kInvalidSocket) return false;
  timeval timeout{0, kTimeoutMs * 1000};
  int one = 1;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPv4 datagrams belong to the IPv4 sockets, not to these as mapped addresses.
  if (family == AF_INET6) setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);

  int bound;
  if (family == AF_INET) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    bound = bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kPort);
    bound = bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  if (bound != 0) {
    RecordDiagnostic("mc", bind_code);
    CloseSocket();
    return false;
  }
  return true;
}

void MulticastSocket::CloseSocket() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
}

MulticastSocketV4::MulticastSocketV4(const sockaddr_in& interface_address) : MulticastSocket(true) {
  interface_address_ = interface_address;
}

MulticastSocketV4::~MulticastSocketV4() {
  if (socket_ == platform::kInvalidSocket) return;
  ip_mreq m = GroupV4(interface_address_);
  setsockopt(socket_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
  CloseSocket();
}

bool MulticastSocketV4::Open() {
  if (!CreateAndBind(AF_INET, kBindFailedV4)) return false;
  ip_mreq m = GroupV4(interface_address_);
  if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    CloseSocket();
    return false;
  }
  return true;
}

MulticastSocketV6::MulticastSocketV6(uint32_t interface_index) : MulticastSocket(false) {
  interface_index_ = interface_index;
}

MulticastSocketV6::~MulticastSocketV6() {
  if (socket_ == platform::kInvalidSocket) return;
  ipv6_mreq m = GroupV6(interface_index_);
  setsockopt(socket_, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &m, sizeof m);
  CloseSocket();
}

bool MulticastSocketV6::Open() {
  if (!CreateAndBind(AF_INET6, kBindFailedV6)) return false;
  ipv6_mreq m = GroupV6(interface_index_);
  if (setsockopt(socket_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0) {
    CloseSocket();
    return false;
  }
  return true;
}

void CreateMulticastSockets(MulticastSocketList& list) {
  std::vector<platform::Adapter> adapters;
  if (!platform::ListAdapters(adapters)) return;
  for (const platform::Adapter& a : adapters) {
    if (a.if_type == platform::kIfTypeTunnel || a.if_type == platform::kIfTypeSoftwareLoopback) continue;
    if (!a.up) continue;
    for (const sockaddr_storage& address : a.unicast) {
      std::unique_ptr<MulticastSocket> s;
      if (address.ss_family == AF_INET) {
        s = std::make_unique<MulticastSocketV4>(*reinterpret_cast<const sockaddr_in*>(&address));
      } else {
        s = std::make_unique<MulticastSocketV6>(a.ipv6_index);
      }
      if (s->Open()) list.push_back(std::move(s));
    }
  }
}

void ReadMulticastSockets(MulticastSocketList& list, NetworkPhoneListener* listener,
                          const std::atomic<bool>& running) {
  uint8_t buffer[MulticastSocket::kReceiveBuffer];
  for (auto& s : list) {
    for (int i = 0; i < MulticastSocket::kMaxDatagramsPerPass && running; ++i) {
      if (!WaitReadable(s->socket(), running)) break;
      sockaddr_storage sender{};
      ssize_t n = ReceiveDatagram(s->socket(), buffer, sizeof buffer, sender);
      if (n < 0 || static_cast<size_t>(n) < msg::kAnnouncementLength) break;
      if (sender.ss_family != (s->is_ipv4() ? AF_INET : AF_INET6)) continue;
      ReportAnnouncement(buffer, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&sender),
                         running ? listener : nullptr);
    }
  }
}
