// Winsock streams and multicast datagrams on loopback.
#include "platform/socket.h"

#include <gtest/gtest.h>

namespace {

using platform::SocketHandle;

// A listening TCP socket on 127.0.0.1 at a port the system picks.
struct Listener {
  // Binding to port 0 makes the system choose a free port, and getsockname then tells which one.
  // If a step fails, the rest are skipped and port stays 0, which callers can test for.
  Listener() {
    s = platform::OpenStreamSocket(AF_INET);
    sockaddr_in a = platform::LoopbackAddress(0);
    int length = sizeof a;
    if (s == platform::kInvalidSocket || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s, 4) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~Listener() { platform::CloseSocket(s); }
  SocketHandle s = platform::kInvalidSocket;
  uint16_t port = 0;
};

// One thread plays both ends. This works because the system completes the handshake from the
// listen backlog, before accept is called.
TEST(SocketTest, NonBlockingConnectCompletesAndCarriesBytes) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  SocketHandle c = platform::OpenStreamSocket(AF_INET);
  ASSERT_NE(c, platform::kInvalidSocket);
  ASSERT_TRUE(platform::SetNonBlocking(c));
  ASSERT_TRUE(platform::SetNoDelay(c));
  sockaddr_in to = platform::LoopbackAddress(listener.port);
  // On loopback the connect may finish at once or still be under way; both are accepted. Only in
  // the second case is there something to wait for, and the socket turns writable when it is done.
  if (platform::ConnectSocket(c, reinterpret_cast<sockaddr*>(&to)) != 0) {
    ASSERT_TRUE(platform::IsWouldBlock(platform::LastSocketError()));
    ASSERT_GT(platform::PollSocket(c, platform::kWritable, 5000), 0);
  }
  // The pending error, not writability alone, shows that the connect succeeded.
  EXPECT_EQ(platform::PendingSocketError(c), 0);
  SocketHandle server = ::accept(listener.s, nullptr, nullptr);
  ASSERT_NE(server, platform::kInvalidSocket);

  EXPECT_EQ(platform::SendSome(c, "hello", 5), 5);
  // The wait is needed because a finished send does not mean that the bytes have already reached
  // the other end.
  ASSERT_GT(platform::PollSocket(server, platform::kReadable, 5000), 0);
  char buffer[16] = {};
  EXPECT_EQ(platform::ReceiveSome(server, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  // Nothing to read on a non-blocking socket: would-block, not an error.
  EXPECT_EQ(platform::ReceiveSome(c, buffer, sizeof buffer), -1);
  EXPECT_TRUE(platform::IsWouldBlock(platform::LastSocketError()));
  EXPECT_EQ(platform::PollSocket(c, platform::kReadable, 0), 0);

  // Closing the peer also makes the socket readable. The receive then returns 0, unlike the -1
  // above, which meant that nothing had come yet.
  platform::CloseSocket(server);
  ASSERT_GT(platform::PollSocket(c, platform::kReadable, 5000), 0);
  EXPECT_EQ(platform::ReceiveSome(c, buffer, sizeof buffer), 0);  // end of stream
  platform::CloseSocket(c);
}

TEST(SocketTest, RefusedConnectIsReportedAsThePendingError) {
  uint16_t port = 0;
  {
    // The inner scope closes the listener before the connect, while its port number is kept
    // outside.
    Listener gone;  // a port that was just free, and nobody listens on now
    port = gone.port;
  }
  SocketHandle c = platform::OpenStreamSocket(AF_INET);
  ASSERT_TRUE(platform::SetNonBlocking(c));
  sockaddr_in to = platform::LoopbackAddress(port);
  if (platform::ConnectSocket(c, reinterpret_cast<sockaddr*>(&to)) != 0) {
    ASSERT_TRUE(platform::IsWouldBlock(platform::LastSocketError()));
    // The poll result is not checked: the pending error read next decides the test.
    platform::PollSocket(c, platform::kWritable, 5000);
  }
  EXPECT_EQ(platform::PendingSocketError(c), WSAECONNREFUSED);
  platform::CloseSocket(c);
}

// The transport shuts a socket down to end a send under way before it closes the socket.
TEST(SocketTest, ShutdownEndsBothDirectionsButKeepsTheSocket) {
  Listener listener;
  SocketHandle c = platform::OpenStreamSocket(AF_INET);
  sockaddr_in to = platform::LoopbackAddress(listener.port);
  // This socket is left blocking, so connect returns 0 only once the connection stands.
  ASSERT_EQ(platform::ConnectSocket(c, reinterpret_cast<sockaddr*>(&to)), 0);
  SocketHandle server = ::accept(listener.s, nullptr, nullptr);
  platform::ShutdownSocket(c);
  EXPECT_EQ(platform::SendSome(c, "x", 1), -1);
  EXPECT_EQ(platform::PendingSocketError(c), 0);  // still a socket
  char buffer[4];
  ASSERT_GT(platform::PollSocket(server, platform::kReadable, 5000), 0);
  // No byte was sent before the shutdown, so the first thing the peer reads is the end of the
  // stream.
  EXPECT_EQ(platform::ReceiveSome(server, buffer, sizeof buffer), 0);
  platform::CloseSocket(server);
  platform::CloseSocket(c);
}

TEST(SocketTest, MulticastDatagramsArriveWholeOrNotAtAll) {
  const char* group = "239.255.77.77";
  SocketHandle r = platform::OpenDatagramSocket(AF_INET, 1000);
  ASSERT_NE(r, platform::kInvalidSocket);
  ASSERT_TRUE(platform::BindWildcard(r, AF_INET, 0));
  // The system picked the port, so it is read back here for the sender to aim at. It stays in
  // network byte order and is copied below without conversion.
  sockaddr_in bound{};
  int length = sizeof bound;
  ASSERT_EQ(::getsockname(r, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  // The group is joined on the loopback interface only, so the sender must send through that same
  // interface for its datagrams to arrive.
  ASSERT_TRUE(platform::SetMembershipV4(r, group, loopback, true));
  EXPECT_FALSE(platform::SetMembershipV4(r, "not an address", loopback, true));

  uint8_t buffer[64];
  sockaddr_storage sender{};
  EXPECT_EQ(platform::ReceiveDatagram(r, buffer, sizeof buffer, sender), -1);  // none: no waiting

  SocketHandle s = platform::OpenDatagramSocket(AF_INET, 1000);
  ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&loopback), sizeof loopback);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = bound.sin_port;
  ::inet_pton(AF_INET, group, &to.sin_addr);
  // The receive buffer has 64 bytes: the 100 byte datagram can't fit and the 5 byte one can. The
  // big one goes first, to show that it is dropped whole and leaves no remainder in front of the
  // next.
  const std::string small = "zelvo", big(100, 'b');
  ASSERT_EQ(::sendto(s, big.data(), static_cast<int>(big.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 100);
  ASSERT_EQ(::sendto(s, small.data(), 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);

  ASSERT_GT(platform::PollSocket(r, platform::kReadable, 5000), 0);
  EXPECT_EQ(platform::ReceiveDatagram(r, buffer, sizeof buffer, sender), -1);  // longer than the buffer
  ASSERT_GT(platform::PollSocket(r, platform::kReadable, 5000), 0);
  // Exactly 5 bytes: the 36 bytes of the big datagram beyond the buffer are gone, not delivered as
  // a datagram of their own.
  EXPECT_EQ(platform::ReceiveDatagram(r, buffer, sizeof buffer, sender), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), small);
  EXPECT_EQ(sender.ss_family, AF_INET);
  EXPECT_TRUE(platform::SetMembershipV4(r, group, loopback, false));
  platform::CloseSocket(s);
  platform::CloseSocket(r);
}

TEST(SocketTest, Ipv6DatagramSocketJoinsAGroupOnAnInterface) {
  SocketHandle r = platform::OpenDatagramSocket(AF_INET6, 1000);
  ASSERT_NE(r, platform::kInvalidSocket);
  ASSERT_TRUE(platform::BindWildcard(r, AF_INET6, 0));
  // An IPv4 group is refused on the IPv6 call, whether or not the machine has IPv6.
  EXPECT_FALSE(platform::SetMembershipV6(r, "239.1.1.1", 0, true));
  // Index 0 lets the system choose the interface; a machine without IPv6 refuses.
  if (platform::SetMembershipV6(r, "ff02::fb", 0, true)) {
    EXPECT_TRUE(platform::SetMembershipV6(r, "ff02::fb", 0, false));
  }
  platform::CloseSocket(r);
}

}  // namespace
