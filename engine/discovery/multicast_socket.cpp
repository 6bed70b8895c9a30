/*
 * Opens one joined UDP socket per usable interface address and reads phone announcements from them
 * in bounded passes. Creation keeps just the sockets that opened and joined; a pass then visits
 * them in list order, waits briefly on each and hands datagrams to ReportAnnouncement. The running
 * flag is tested between waits and datagrams, so a stop cuts a pass short.
 */
#include "engine/discovery/multicast_socket.h"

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

// Waits for a datagram for up to the socket time-out, in short slices so that a stop is seen.
bool WaitReadable(platform::SocketHandle s, const std::atomic<bool>& running) {
  // 500 ms in 100 ms slices makes at most five polls, so a stop is noticed within about one slice.
  // An interrupted poll uses up its slice too, which keeps the loop bounded.
  for (int waited = 0; waited < MulticastSocket::kTimeoutMs && running; waited += kWaitSliceMs) {
    int r = platform::PollSocket(s, platform::kReadable, kWaitSliceMs);
    if (r > 0) return true;
    if (r < 0 && !platform::IsInterrupted(platform::LastSocketError())) return false;
  }
  return false;
}

}  // namespace

bool MulticastSocket::CreateAndBind(int family, int bind_code) {
  socket_ = platform::OpenDatagramSocket(family, kTimeoutMs);
  if (socket_ == platform::kInvalidSocket) return false;
  if (!platform::BindWildcard(socket_, family, kPort)) {
    RecordDiagnostic("mc", bind_code);
    CloseSocket();
    return false;
  }
  return true;
}

void MulticastSocket::CloseSocket() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  // Resetting the handle makes a second close harmless and tells the destructors that there is no
  // membership to leave.
  socket_ = platform::kInvalidSocket;
}

MulticastSocketV4::MulticastSocketV4(const sockaddr_in& interface_address) : MulticastSocket(true) {
  interface_address_ = interface_address;
}

MulticastSocketV4::~MulticastSocketV4() {
  if (socket_ == platform::kInvalidSocket) return;
  // Leaving needs the open socket and the same interface address as the join, so it comes before
  // the close. The base destructor closes nothing.
  platform::SetMembershipV4(socket_, kGroupV4, interface_address_.sin_addr, /*join=*/false);
  CloseSocket();
}

bool MulticastSocketV4::Open() {
  if (!CreateAndBind(AF_INET, kBindFailedV4)) return false;
  if (!platform::SetMembershipV4(socket_, kGroupV4, interface_address_.sin_addr, /*join=*/true)) {
    // Closed here, so the destructor does not try to leave a group that was never joined.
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
  platform::SetMembershipV6(socket_, kGroupV6, interface_index_, /*join=*/false);
  CloseSocket();
}

bool MulticastSocketV6::Open() {
  if (!CreateAndBind(AF_INET6, kBindFailedV6)) return false;
  // Membership is chosen by interface index, where IPv4 uses the interface's address.
  if (!platform::SetMembershipV6(socket_, kGroupV6, interface_index_, /*join=*/true)) {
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
        // Any family other than AF_INET is taken as IPv6. The address itself is not used, so two
        // such addresses on one adapter give two sockets with the same index.
        s = std::make_unique<MulticastSocketV6>(a.ipv6_index);
      }
      // A socket that fails to open is destroyed here and the remaining addresses are still tried.
      if (s->Open()) list.push_back(std::move(s));
    }
  }
}

void ReadMulticastSockets(MulticastSocketList& list, NetworkPhoneListener* listener,
                          const std::atomic<bool>& running) {
  uint8_t buffer[MulticastSocket::kReceiveBuffer];
  for (auto& s : list) {
    // The cap keeps a busy socket from starving those after it; a quiet one costs about 500 ms.
    for (int i = 0; i < MulticastSocket::kMaxDatagramsPerPass && running; ++i) {
      if (!WaitReadable(s->socket(), running)) break;
      sockaddr_storage sender{};
      const ptrdiff_t n = platform::ReceiveDatagram(s->socket(), buffer, sizeof buffer, sender);
      // The sign is tested before the cast, which would turn -1 into a huge length. An error or
      // short datagram ends this socket's turn until the next pass.
      if (n < 0 || static_cast<size_t>(n) < msg::kAnnouncementLength) break;
      // A sender of the other family is skipped but still counts towards the 20.
      if (sender.ss_family != (s->is_ipv4() ? AF_INET : AF_INET6)) continue;
      // Running is read again because a stop may have come during the wait; the listener is then
      // left out.
      ReportAnnouncement(buffer, static_cast<size_t>(n), reinterpret_cast<sockaddr*>(&sender),
                         running ? listener : nullptr);
    }
  }
}
