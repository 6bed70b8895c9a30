/*
 * Notices changes to the machine's IPv4 and IPv6 addresses through a routing netlink socket that
 * joins the two address groups. Arm opens the socket, and TakeChange drains it without blocking
 * and folds all queued messages into one answer. Changes made before Arm are not seen.
 */
#include "platform/address_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

AddressChangeNotifier::~AddressChangeNotifier() {
  if (socket_ >= 0) close(socket_);
}

// Repeated calls keep the open socket. After a failure socket_ is still unset, so a later call
// tries again.
bool AddressChangeNotifier::Arm() {
  if (socket_ >= 0) return true;
  int s = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(s);
    return false;
  }
  socket_ = s;
  return true;
}

bool AddressChangeNotifier::TakeChange() {
  if (socket_ < 0) return false;
  bool changed = false;
  // Aligned because the message headers are read in place.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Messages were dropped because too many came at once: something changed.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;  // EAGAIN: nothing more
    }
    if (n == 0) break;
    // Whole messages only; a length field that points past the datagram ends the walk.
    size_t offset = 0;
    const size_t total = static_cast<size_t>(n);
    while (offset + sizeof(nlmsghdr) <= total) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + offset);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - offset) break;
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
      // Messages start on 4-byte boundaries: a length of 70 advances by 72.
      offset += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
  return changed;
}

}  // namespace platform
